#pragma once
// What the build assembled from ui/ (tools/embed_page.cpp writes the definitions).

#include <cstddef>
#include <string_view>

namespace kp {

struct PageAsset {
    std::string_view brotli;       // the page, Brotli-compressed
    std::size_t size;              // its size once decompressed
    std::string_view script_hash;  // "'sha256-…'" of the inline script
};

// The page assembled from ui/src.
extern const PageAsset kIndexPage;

// ui/bridge/bridge.js: the page side of the bridge, injected before the page's
// own script. NUL-terminated.
extern const char* const kBridgeScript;

}  // namespace kp

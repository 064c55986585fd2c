#pragma once

#include <cstddef>
#include <string_view>

namespace kp {

struct PageAsset {
    std::string_view brotli;       // the page, Brotli-compressed
    std::size_t size;              // its size once decompressed
    std::string_view script_hash;  // "'sha256-…'" of the inline script
};

// ui/index.html as the build embedded it.
extern const PageAsset kIndexPage;

}  // namespace kp

#pragma once
// Serving the embedded page: decompress it, give every style nonce placeholder
// a fresh value, and compose the Content-Security-Policy header that admits
// exactly that style element and the build-time hash of the inline script.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "page/page_asset.h"

namespace kp {

inline constexpr std::string_view kStyleNoncePlaceholder = "__SHELL_STYLE_NONCE__";

// The policy as configured, before the serving step adds hash and nonces.
std::string configured_policy();

struct ServedPage {
    std::string html;
    std::string content_security_policy;
};

Result<std::string> decompress_page(const PageAsset& asset);

// `html` is the decompressed page; each placeholder gets its own nonce.
ServedPage complete_page(std::string html, std::string_view script_hash,
                         std::string_view policy = configured_policy());

Result<ServedPage> serve_page(const PageAsset& asset = kIndexPage);

}  // namespace kp

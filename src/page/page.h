#pragma once
// Serving the embedded page: decompress it, give every style nonce placeholder
// a fresh value, and compose the Content-Security-Policy header that admits
// exactly that style element and the build-time hash of the inline script.

#include <cstdint>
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

// Puts a random number in `word`; false when none can be had.
using RandomWord = bool (*)(std::uint64_t& word);

// The kernel's random source.
bool kernel_random_word(std::uint64_t& word);

// `html` is the decompressed page; each placeholder gets its own nonce. Fails
// when `random_word` gives none: a guessable nonce would admit any style.
Result<ServedPage> complete_page(std::string html, std::string_view script_hash,
                                 std::string_view policy = configured_policy(),
                                 RandomWord random_word = kernel_random_word);

Result<ServedPage> serve_page(const PageAsset& asset = kIndexPage);

}  // namespace kp

#include "page/page.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <brotli/decode.h>

namespace kp {

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    while (true) {
        std::size_t at = text.find(separator);
        std::string_view part = text.substr(0, at);
        if (!part.empty())
            parts.emplace_back(part);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + separator.size());
    }
    return parts;
}

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    for (const std::string& item : split(policy, "; ")) {
        std::vector<std::string> words = split(item, " ");
        if (words.empty())
            continue;
        Directive directive{words.front(), {words.begin() + 1, words.end()}};
        directives.push_back(std::move(directive));
    }
    return directives;
}

Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
    auto found = std::find_if(directives.begin(), directives.end(),
                              [&](const Directive& d) { return d.name == name; });
    if (found != directives.end())
        return *found;
    directives.push_back(Directive{std::string(name), {}});
    return directives.back();
}

void add_source(Directive& directive, const std::string& source) {
    if (std::find(directive.sources.begin(), directive.sources.end(), source) ==
        directive.sources.end()) {
        directive.sources.push_back(source);
    }
}

std::string join_policy(const std::vector<Directive>& directives) {
    std::string text;
    for (const Directive& directive : directives) {
        if (!text.empty())
            text += "; ";
        text += directive.name;
        for (const std::string& source : directive.sources)
            text += " " + source;
    }
    return text;
}

// A nonce only works if the page cannot guess it, so it comes from the kernel's
// random source rather than a seeded generator; without one there is no nonce.
std::optional<std::string> fresh_nonce(RandomWord random_word) {
    std::uint64_t value = 0;
    if (!random_word(value))
        return std::nullopt;
    return std::to_string(value);
}

}  // namespace

bool kernel_random_word(std::uint64_t& word) {
    // Eight bytes are never cut short once the pool is ready; only a signal
    // interrupts the call, and only a few times in a row.
    constexpr int kTries = 8;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (getrandom(&word, sizeof word, 0) == static_cast<ssize_t>(sizeof word))
            return true;
        if (errno != EINTR)
            return false;
    }
    return false;
}

std::string configured_policy() {
    // Only what the page uses: its own origin, and fonts and images inside
    // it. Every other origin is a place injected content could send data to.
    return "default-src 'self' 'unsafe-inline'; "
           "font-src data:; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data:";
}

Result<std::string> decompress_page(const PageAsset& asset) {
    std::string html(asset.size, '\0');
    std::size_t size = html.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
        reinterpret_cast<uint8_t*>(html.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
        return Error{"the embedded page is damaged"};
    }
    return html;
}

Result<ServedPage> complete_page(std::string html, std::string_view script_hash,
                                 std::string_view policy, RandomWord random_word) {
    std::vector<Directive> directives = parse_policy(policy);

    if (!script_hash.empty()) {
        Directive& scripts = directive_named(directives, "script-src");
        add_source(scripts, "'self'");
        scripts.sources.emplace_back(script_hash);
    }

    std::vector<std::string> nonces;
    for (std::size_t at = html.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = html.find(kStyleNoncePlaceholder, at)) {
        std::optional<std::string> nonce = fresh_nonce(random_word);
        if (!nonce)
            return Error{"the system gave no random numbers for the page's nonce"};
        nonces.push_back(std::move(*nonce));
        html.replace(at, kStyleNoncePlaceholder.size(), nonces.back());
        at += nonces.back().size();
    }
    if (!nonces.empty()) {
        Directive& styles = directive_named(directives, "style-src");
        add_source(styles, "'self'");
        for (const std::string& nonce : nonces)
            styles.sources.push_back("'nonce-" + nonce + "'");
    }
    return ServedPage{std::move(html), join_policy(directives)};
}

Result<ServedPage> serve_page(const PageAsset& asset) {
    auto html = decompress_page(asset);
    if (!html)
        return Error{html.error()};
    return complete_page(std::move(html).value(), asset.script_hash, configured_policy(),
                         kernel_random_word);
}

}  // namespace kp

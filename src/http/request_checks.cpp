#include "http/request_checks.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "http/curl_owned.h"

namespace kp {
namespace {

std::string get_url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return {};
    const CurlTextPtr owned(text);
    return text;
}

bool is_token_char(char c) {
    return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// `url` parsed as curl will send it, when it is an absolute http(s) URL.
UrlPtr parse_http_url(const std::string& url) {
    if (url.find('\0') != std::string::npos)
        return nullptr;
    UrlPtr parsed(curl_url());
    if (!parsed)
        return nullptr;
    // URLENCODE: characters a path may not hold (a space in a panel id) are
    // percent-encoded, as a browser would, instead of failing the request.
    // libcurl 8 rejects a space before encoding it unless ALLOW_SPACE is given too.
    constexpr unsigned flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) {
        return nullptr;
    }
    const std::string scheme = get_url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return nullptr;
    return parsed;
}

// One reading of `url` by curl, as it would send it.
std::optional<std::string> read_once(const std::string& url) {
    const UrlPtr parsed = parse_http_url(url);
    if (!parsed)
        return std::nullopt;
    // A fragment never goes out in a request, and curl keeps a space in one as it is.
    if (curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return std::nullopt;
    std::string normalised = get_url_part(parsed.get(), CURLUPART_URL);
    // ALLOW_SPACE is there for URLENCODE to encode a space in the path or query;
    // one that curl keeps elsewhere (in the user name) is no URL to send.
    const bool has_space_or_control = std::any_of(normalised.begin(), normalised.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
    if (normalised.empty() || has_space_or_control)
        return std::nullopt;
    return normalised;
}

}  // namespace

// curl decodes a percent-encoded host without reading it again as a number
// ("https:/824%333" gives host 82433, which reads back as 0.1.66.1), so its
// answer may change once more when read again: the URL is the one that stays.
std::optional<std::string> normalise_url(const std::string& url) {
    std::optional<std::string> current = read_once(url);
    for (int reading = 0; current && reading < 3; ++reading) {
        std::optional<std::string> again = read_once(*current);
        if (again == current)
            return current;
        current = std::move(again);
    }
    return std::nullopt;
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
    const UrlPtr parsed = parse_http_url(url);
    if (!parsed)
        return std::nullopt;
    char* port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    const CurlTextPtr owned_port(port);
    return UrlOrigin{get_url_part(parsed.get(), CURLUPART_SCHEME),
                     get_url_part(parsed.get(), CURLUPART_HOST), port};
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
    return equals_ignoring_case(a.scheme, b.scheme) && equals_ignoring_case(a.host, b.host) &&
           a.port == b.port;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

std::optional<std::string> sendable_url(const HttpRequest& request) {
    if (request.method.empty() || !is_valid_header_value(request.method))
        return std::nullopt;
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name) || !is_valid_header_value(value))
            return std::nullopt;
    }
    return normalise_url(request.url);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const HttpRequest& request, std::string_view name) {
    for (const auto& [header, value] : request.headers) {
        if (equals_ignoring_case(header, name))
            return true;
    }
    return false;
}

}  // namespace kp

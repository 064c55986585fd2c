#pragma once
// What makes a request sendable, decided before anything goes out.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_request.h"

namespace kp {

// The URL as curl will send it, or nothing when it is not an absolute http(s) URL.
std::optional<std::string> normalise_url(const std::string& url);

// Scheme, host and port (the scheme's default when none is written).
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
};

// The origin of an absolute http(s) URL, or nothing when it is not one.
std::optional<UrlOrigin> url_origin(const std::string& url);

bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

// Header names are HTTP tokens: letters, digits and !#$%&'*+-.^_`|~.
bool is_valid_header_name(std::string_view name);

// Whether `value` may be sent as a header value: no control characters but tab.
bool is_valid_header_value(std::string_view value);

// The URL to send to, or nothing when method, URL or a header cannot be sent.
std::optional<std::string> sendable_url(const HttpRequest& request);

bool equals_ignoring_case(std::string_view a, std::string_view b);

bool has_header(const HttpRequest& request, std::string_view name);

}  // namespace kp

#pragma once

#include <string>
#include <string_view>

namespace kp {

// `kolvane_url` without any trailing "/", followed directly by `path`.
std::string join_server_url(std::string_view kolvane_url, std::string_view path);

// `url` fit for an error text: user info and query may carry a token, so each
// becomes "***" ("https://***@host/path?***").
std::string masked_url(std::string_view url);

}  // namespace kp

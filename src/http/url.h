#pragma once

#include <string>
#include <string_view>

namespace kp {

// `kolvane_url` without any trailing "/", followed directly by `path`.
std::string join_server_url(std::string_view kolvane_url, std::string_view path);

}  // namespace kp

#pragma once

#include <string>
#include <string_view>

namespace kp {

// Full Unicode upper-casing (one character may become several: ß -> SS) with
// the same answer in every locale. Left to GLib alone, a process running in a
// Turkish locale would turn "info" into "İNFO". `text` must be valid UTF-8;
// NULs are kept.
std::string upper_case(std::string_view text);

}  // namespace kp

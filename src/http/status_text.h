#pragma once

#include <string_view>

namespace kp {

// The standard reason phrase of `status` ("Unauthorized" for 401), or an empty
// view when the code has none.
std::string_view reason_phrase(long status);

}  // namespace kp

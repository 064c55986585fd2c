#pragma once

#include <cstring>
#include <string>

namespace kp {

// The platform's form of an OS failure: "No such file or directory (os error 2)".
inline std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
           ")";
}

}  // namespace kp

#pragma once

namespace kp {

// Builds the application, runs its event loop and ends the process: status 0
// when the window is closed, 101 when start-up fails.
[[noreturn]] void run();

}  // namespace kp

#pragma once

namespace kp {

// Builds the application, runs its event loop until the window is closed and
// tears down what it built. Returns the process's exit status: 0 when the
// window was closed, 101 when start-up failed.
int run();

}  // namespace kp

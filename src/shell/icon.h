#pragma once

namespace kp {

// The built-in 512 x 512 icon becomes every window's default icon.
void set_default_window_icon();

}  // namespace kp

#pragma once
// Placeholder: the curl multi client driven by the GLib main loop lands here.

namespace kp {

class HttpClient {
  public:
    HttpClient() = default;
};

}  // namespace kp

#pragma once
// Placeholder until the D-Bus sender lands.
#include <string>

namespace kp {

class DbusNotifier {
  public:
    void show(const std::string& /*summary*/, const std::string& /*body*/) {}
};

}  // namespace kp

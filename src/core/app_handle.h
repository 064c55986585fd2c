#pragma once
// What the shell lends to commands and the stream task: the way out to the page
// (bridge events) and to the desktop (notifications). Tests substitute doubles.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kp {

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Delivers a bridge event to the page. Returns false when the name is not
    // acceptable; callers ignore the result.
    virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;

    // Hands a notification to the desktop without waiting; failures are ignored.
    virtual void notify(const std::string& summary, const std::string& body) = 0;
};

}  // namespace kp

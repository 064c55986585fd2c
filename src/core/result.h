#pragma once
// Errors cross module borders as values: a Result holds either the value or the
// error text that the page shows unchanged.

#include <string>
#include <utility>
#include <variant>

namespace kp {

struct Error {
    std::string text;
};

template <class T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<T>(state_); }
    T& value() & { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const std::string& error() const { return std::get<Error>(state_).text; }

  private:
    std::variant<T, Error> state_;
};

// For operations that succeed with nothing to return.
struct Unit {};
using Status = Result<Unit>;

inline Status success() {
    return Unit{};
}

}  // namespace kp

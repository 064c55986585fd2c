#pragma once
// A name resolver the tests can hold up: while held, every look-up of a host
// name ending in ".slow.test" waits inside getaddrinfo (on curl's resolver
// thread) until released; then it resolves to 127.0.0.1. Names under
// ".invalid" are not found, without asking any name server (such names never
// resolve anywhere). Other names resolve as usual.

namespace kp::test {

inline constexpr const char* kSlowHost = "panel.slow.test";
inline constexpr const char* kMissingHost = "panel.invalid";

void hold_slow_names();
void release_slow_names();
// Look-ups of slow names that have started and not yet returned.
int slow_lookups_running();

}  // namespace kp::test

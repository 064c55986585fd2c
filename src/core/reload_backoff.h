#pragma once
// When to reload a page whose web process ended: 1 s after the first end, then
// twice as long after each further one, at most 60 s; once the page has run
// for a minute the next end counts as a first one again. A page whose process
// dies at once (say, out of memory on every load) is never reloaded in a
// tight loop.

#include <algorithm>
#include <chrono>

namespace kp {

class ReloadBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kLongest{60};
    static constexpr std::chrono::seconds kSettled{60};

    explicit ReloadBackoff(Clock::time_point loaded) : loaded_(loaded) {}

    // The process ended at `now`: the wait before the reload.
    std::chrono::seconds ended(Clock::time_point now) {
        if (now - loaded_ >= kSettled)
            next_ = kFirst;
        const std::chrono::seconds wait = next_;
        next_ = std::min(next_ * 2, kLongest);
        return wait;
    }

    // The page was loaded again at `now`.
    void reloaded(Clock::time_point now) { loaded_ = now; }

  private:
    Clock::time_point loaded_;
    std::chrono::seconds next_ = kFirst;
};

}  // namespace kp

#pragma once
// A proxy resolver the tests script: it answers a fixed list, fails, or holds
// every question until told to answer. It keeps the URLs it was asked for.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "core/owned.h"

namespace kp::test {

class FakeProxyResolver {
  public:
    enum class Mode { answer, fail, hold };

    FakeProxyResolver();
    // Answers what it still holds, cancelled, and lets the loop deliver that.
    ~FakeProxyResolver();
    FakeProxyResolver(const FakeProxyResolver&) = delete;
    FakeProxyResolver& operator=(const FakeProxyResolver&) = delete;

    GProxyResolver* resolver() const { return resolver_.get(); }

    Mode mode = Mode::answer;
    std::vector<std::string> answer{"direct://"};
    std::vector<std::string> asked;

    // Answers every held question with `answer`, late: after the asker gave up
    // or went away, as a resolver that ignores cancelling would.
    void answer_held();
    size_t held() const { return held_.size(); }

    // For the GObject's lookup_async.
    void lookup(const char* uri, GTask* task);

  private:
    GObjectPtr<GProxyResolver> resolver_;
    std::vector<GObjectPtr<GTask>> held_;
};

}  // namespace kp::test

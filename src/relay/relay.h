#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace kp {

// The largest answer the relay hands to the page. The server's answers are a
// few kilobytes; anything near this is a fault, and holding it (several times:
// here, as text, and again in the web process) could exhaust memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} * 1024 * 1024;

using RelayDone = std::function<void(Result<std::string>)>;

class HttpClient;

// Calls that may be open at once. A burst of id-only notices asks for a
// message each; unbounded, that opened a socket per call (hundreds at once,
// towards the descriptor limit) and left the memory of their buffers behind.
// Browsers hold six connections to one server for the same reason.
inline constexpr std::size_t kMaxRelayCallsAtOnce = 6;

// Runs calls at most `limit` at a time, the others in arrival order as earlier
// ones finish. A call gets the function it must call once when it is done.
class RelayQueue {
  public:
    using Finished = std::function<void()>;
    using Call = std::function<void(Finished finished)>;

    RelayQueue() : RelayQueue(kMaxRelayCallsAtOnce) {}
    explicit RelayQueue(std::size_t limit);
    void run(Call call);
    std::size_t running() const { return state_->running; }
    std::size_t waiting() const { return state_->waiting.size(); }

  private:
    struct State {
        std::size_t limit;
        std::size_t running = 0;
        std::deque<Call> waiting;
    };
    static void start(const std::shared_ptr<State>& state, const Call& call);
    // Shared with the calls' Finished functions, which may outlive the queue.
    std::shared_ptr<State> state_;
};

// Relays one page request to the configured server with the bearer token, in
// its turn on `queue`; `done` runs exactly once, later, on the main loop. An
// answer larger than kMaxAnswerBytes is refused with "answer too large": at
// once when the server declares its length, else where it passes the limit.
void api_request(RelayQueue& queue, HttpClient& client, const PanelConfig& config,
                 const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, RelayDone done);

// Where a page's `path` is sent: `kolvane_url` without trailing "/", followed
// by `path` as it is. The page runs less trusted content and the request
// carries the token, so only a path below the server is taken: one that
// begins with a single "/", and joins to the server's own scheme, host and
// port. Anything else gives nothing.
std::optional<std::string> server_path_url(const std::string& kolvane_url, const std::string& path);

// The method actually sent: POST, PUT or DELETE when `method` upper-cases
// (full Unicode mapping) to exactly that, otherwise GET.
std::string relay_method(std::string_view method);

}  // namespace kp

#include "relay/relay.h"

#include <glib.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/unicode_case.h"
#include "core/utf8_decoder.h"
#include "http/http_client.h"
#include "http/request_checks.h"
#include "http/url.h"

namespace kp {
namespace {

// The relay waits bounded times so that a server that never answers rejects
// the call instead of leaving the page waiting for ever.
constexpr HttpLimits kRelayLimits{std::chrono::seconds(30), std::chrono::seconds(120), false};

// A method that is not valid UTF-8 matches none of the known ones.
std::string method_upper_case(std::string_view text) {
    if (!g_utf8_validate_len(text.data(), static_cast<gsize>(text.size()), nullptr))
        return {};
    return upper_case(text);
}

// The whole body as text; a sequence cut short by the end of the body is one
// more invalid subpart.
std::string decode_body(std::string_view bytes) {
    Utf8StreamDecoder decoder;
    std::string text;
    text.reserve(bytes.size());
    decoder.decode(bytes, text);
    if (decoder.pending_bytes() > 0)
        text.append("\xEF\xBF\xBD");
    return text;
}

}  // namespace

std::optional<std::string> server_path_url(const std::string& kolvane_url,
                                           const std::string& path) {
    if (!path.starts_with('/') || path.starts_with("//"))
        return std::nullopt;
    std::string url = join_server_url(kolvane_url, path);
    const auto server = url_origin(join_server_url(kolvane_url, ""));
    const auto target = url_origin(url);
    if (!server || !target || !same_origin(*server, *target))
        return std::nullopt;
    return url;
}

std::string relay_method(std::string_view method) {
    std::string upper = method_upper_case(method);
    if (upper == "POST" || upper == "PUT" || upper == "DELETE")
        return upper;
    return "GET";
}

RelayQueue::RelayQueue(std::size_t limit) : state_(std::make_shared<State>(State{limit, 0, {}})) {}

void RelayQueue::run(Call call) {
    if (state_->running < state_->limit)
        start(state_, call);
    else
        state_->waiting.push_back(std::move(call));
}

void RelayQueue::start(const std::shared_ptr<State>& state, const Call& call) {
    ++state->running;
    auto finished_once = std::make_shared<bool>(false);
    call([state, finished_once] {
        if (*finished_once)
            return;
        *finished_once = true;
        --state->running;
        if (state->waiting.empty())
            return;
        Call next = std::move(state->waiting.front());
        state->waiting.pop_front();
        start(state, next);
    });
}

namespace {

void send_api_request(HttpClient& client, const PanelConfig& config, const std::string& method,
                      const std::string& path, const std::optional<std::string>& body,
                      RelayDone done) {
    HttpRequest request;
    request.method = relay_method(method);
    // Left empty, the URL is refused like any unbuildable one: on the loop,
    // with "builder error", and nothing is sent.
    request.url = server_path_url(config.kolvane_url, path).value_or("");
    request.headers.emplace_back("Authorization", "Bearer " + config.api_token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *body;
    }
    request.limits = kRelayLimits;
    request.limits.max_body_bytes = kMaxAnswerBytes;

    auto received = std::make_shared<std::string>();
    HttpHandlers handlers;
    handlers.on_data = [received](std::string_view chunk) {
        received->append(chunk);
        return true;
    };
    handlers.on_done = [received, done = std::move(done)](const Status& status) {
        if (!status) {
            done(Error{status.error()});
            return;
        }
        // Whatever the status code: the page reads the body itself.
        done(decode_body(*received));
    };
    client.start(request, std::move(handlers));
}

}  // namespace

void api_request(RelayQueue& queue, HttpClient& client, const PanelConfig& config,
                 const std::string& method, const std::string& path,
                 const std::optional<std::string>& body, RelayDone done) {
    // The call goes where the settings pointed when the page made it.
    queue.run([&client, config, method, path, body,
               done = std::move(done)](RelayQueue::Finished finished) mutable {
        send_api_request(
            client, config, method, path, body,
            [finished = std::move(finished), done = std::move(done)](Result<std::string> answer) {
                finished();
                done(std::move(answer));
            });
    });
}

}  // namespace kp

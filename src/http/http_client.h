#pragma once
// The process's one HTTP client: a libcurl multi handle driven by a GLib main
// context through fd watches and a timeout. Transfers never block the loop and
// share one connection cache; every transfer ends in exactly one `on_done`,
// always called from the loop, never from inside `start`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

#include "core/result.h"
#include "http/http_request.h"
#include "http/proxy_lookup.h"

namespace kp {

using TransferId = std::uint64_t;

struct HttpHandlers {
    // Called once with the final response's status and its Content-Type as
    // sent (empty when it names none), before any data. Returning false stops
    // the transfer without reading the body.
    std::function<bool(long status, std::string_view content_type)> on_head;
    // Called for every piece of the body, in order. False stops the transfer.
    std::function<bool(std::string_view chunk)> on_data;
    // Called once when the transfer ends: success when the body was read to its
    // end or a handler stopped it, otherwise the failure text.
    std::function<void(Status)> on_done;
};

class HttpClient {
  public:
    // Attaches its sources to `context` (nullptr: the default main context).
    // `ca_file` names a PEM file of authorities to trust in place of the
    // system's bundle (tests); empty: the system's. `desktop_proxy` is asked
    // for each request's proxy when no proxy variable names one. Throws when
    // curl cannot be set up.
    explicit HttpClient(GMainContext* context = nullptr, std::string ca_file = {},
                        const DesktopProxy& desktop_proxy = {});
    // Drops every transfer without calling any of their handlers. Must not run
    // inside one of this client's handlers.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a transfer. A request that cannot be built sends nothing and ends
    // with "builder error" from the loop. May be called from inside a handler.
    TransferId start(const HttpRequest& request, HttpHandlers handlers);

    // Ends the transfer at once; none of its handlers is called afterwards, also
    // when called from inside that transfer's own handler. Unknown or finished
    // ids are ignored.
    void cancel(TransferId id);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The client for the default main context.
Result<std::shared_ptr<HttpClient>> make_http_client();

}  // namespace kp

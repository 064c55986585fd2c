#include "http/curl_glib.h"

#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <exception>
#include <stdexcept>

#include "http/failure_cause.h"
#include "http/request_checks.h"
#include "http/url.h"

namespace kp {
namespace {

constexpr const char* kBuilderError = "builder error";

// curl reads "Name:" as "remove Name" and "Name;" as "send Name empty".
SlistPtr build_header_list(const HttpRequest& request) {
    SlistPtr list;
    auto append = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr)
            throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        append(line);
    }
    // A large body would otherwise wait a second for "100 Continue".
    append("Expect:");
    // curl labels bodies as form data unless told otherwise.
    if (request.body && !has_header(request, "Content-Type"))
        append("Content-Type:");
    return list;
}

GIOCondition watch_condition(int what) {
    switch (what) {
        case CURL_POLL_IN:
            return G_IO_IN;
        case CURL_POLL_OUT:
            return G_IO_OUT;
        default:
            return static_cast<GIOCondition>(G_IO_IN | G_IO_OUT);
    }
}

int curl_action(GIOCondition condition) {
    int action = 0;
    if ((condition & (G_IO_IN | G_IO_HUP)) != 0)
        action |= CURL_CSELECT_IN;
    if ((condition & G_IO_OUT) != 0)
        action |= CURL_CSELECT_OUT;
    if ((condition & (G_IO_ERR | G_IO_NVAL)) != 0)
        action |= CURL_CSELECT_ERR;
    return action;
}

// Probes start after a minute of silence, then every 10 s; six unanswered
// probes end the connection: a dead link is reported about two minutes later.
void enable_keepalive(curl_socket_t socket) {
    const int on = 1;
    const int idle = 60;
    const int interval = 10;
    const int count = 6;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

HttpClient::Impl::Impl(GMainContext* main_context, std::string ca_file,
                       const DesktopProxy& desktop_proxy)
    : context(
          g_main_context_ref(main_context != nullptr ? main_context : g_main_context_default())),
      trusted_ca_file(std::move(ca_file)),
      proxy_lookups(desktop_proxy, context.get()),
      multi(curl_multi_init()) {
    if (!multi)
        throw std::bad_alloc();
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &Impl::on_socket_change);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &Impl::on_timer_change);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
}

HttpClient::Impl::~Impl() {
    for (auto& [id, transfer] : transfers) {
        if (transfer->in_multi)
            curl_multi_remove_handle(multi.get(), transfer->easy.get());
    }
    transfers.clear();
    multi.reset();
    socket_watches.clear();
    timer.reset();
}

void HttpClient::Impl::leave() {
    if (--depth > 0)
        return;
    // Reaping first: a transfer cancelled before it was ever added is dropped.
    for (const TransferId id : std::exchange(waiting_to_reap, {}))
        reap(id);
    for (const TransferId id : std::exchange(waiting_to_add, {})) {
        auto found = transfers.find(id);
        if (found != transfers.end())
            add_to_multi(*found->second);
    }
}

void HttpClient::Impl::add_when_free(Transfer& transfer) {
    if (depth > 0) {
        waiting_to_add.push_back(transfer.id);
    } else {
        add_to_multi(transfer);
    }
}

void HttpClient::Impl::add_to_multi(Transfer& transfer) {
    if (curl_multi_add_handle(multi.get(), transfer.easy.get()) == CURLM_OK) {
        transfer.in_multi = true;
        return;
    }
    fail_later(transfer, failure_text(transfer, CURLE_OUT_OF_MEMORY));
}

void HttpClient::Impl::fail_later(Transfer& transfer, std::string text) {
    // Nothing is sent; the failure is reported from the loop, never from `start`.
    transfer.early_failure = std::move(text);
    transfer.early_failure_source.reset(g_idle_source_new());
    g_source_set_callback(transfer.early_failure_source.get(), &Impl::on_early_failure, &transfer,
                          nullptr);
    g_source_attach(transfer.early_failure_source.get(), context.get());
}

void HttpClient::Impl::reap(TransferId id) {
    auto found = transfers.find(id);
    if (found == transfers.end())
        return;
    if (found->second->in_multi)
        curl_multi_remove_handle(multi.get(), found->second->easy.get());
    transfers.erase(found);
}

TransferId HttpClient::Impl::start(const HttpRequest& request, HttpHandlers handlers) {
    auto transfer = std::make_unique<Transfer>();
    Transfer& created = *transfer;
    created.id = next_id++;
    created.owner = this;
    created.handlers = std::move(handlers);
    transfers.emplace(created.id, std::move(transfer));

    std::optional<std::string> url = sendable_url(request);
    if (!url) {
        fail_later(created, kBuilderError);
        return created.id;
    }
    created.url = std::move(*url);
    try {
        created.easy.reset(curl_easy_init());
        if (!created.easy)
            throw std::bad_alloc();
        configure(created, request);
        choose_proxy(created);
    } catch (const std::bad_alloc&) {
        // The transfer is stored: it must still end, or its caller waits for
        // ever (a relay call would keep its turn).
        created.proxy_question.reset();
        fail_later(created, failure_text(created, CURLE_OUT_OF_MEMORY) + ": out of memory");
    }
    return created.id;
}

void HttpClient::Impl::configure(Transfer& transfer, const HttpRequest& request) {
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!trusted_ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, trusted_ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, trusted_ca_file.c_str());
    }
    // Without CURLOPT_UNRESTRICTED_AUTH curl drops Authorization when a
    // redirect changes host, port or scheme.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Bodies are passed on exactly as they arrive.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.limits.connect_timeout.count() * 1000));
    if (request.limits.max_body_bytes > 0) {
        transfer.max_body_bytes = request.limits.max_body_bytes;
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.limits.max_body_bytes));
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.limits.total_timeout.count() * 1000));
    // A cancelled transfer must not wait for curl's resolver thread: the
    // thread is left to finish on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    transfer.keepalive = request.limits.tcp_keepalive;

    if (request.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->data());
        // A plain POST lets curl switch to GET on a 303, as browsers do.
        if (request.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    } else if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    transfer.header_list = build_header_list(request);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

void HttpClient::Impl::cancel(TransferId id) {
    auto found = transfers.find(id);
    if (found == transfers.end() || found->second->cancelled)
        return;
    found->second->cancelled = true;
    found->second->early_failure_source.reset();
    if (depth > 0) {
        waiting_to_reap.push_back(id);
    } else {
        reap(id);
    }
}

void HttpClient::Impl::drive(curl_socket_t socket, int action) {
    int running = 0;
    turn_started_us = g_get_monotonic_time();
    enter();
    curl_multi_socket_action(multi.get(), socket, action, &running);
    leave();
    collect_finished();
}

void HttpClient::Impl::collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        const CURLcode code = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(transfer->id, code);
    }
}

void HttpClient::Impl::finish(TransferId id, CURLcode code) {
    auto found = transfers.find(id);
    if (found == transfers.end())
        return;
    Transfer& transfer = *found->second;
    curl_multi_remove_handle(multi.get(), transfer.easy.get());
    transfer.in_multi = false;

    // A redirect curl did not follow, or a head without body: announce it now.
    if (code == CURLE_OK && !transfer.head_seen && !transfer.cancelled) {
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        deliver_head(transfer, status);
        // A handler that cancelled its own transfer has had it reaped.
        found = transfers.find(id);
        if (found == transfers.end())
            return;
    }
    Transfer& ending = *found->second;
    if (ending.cancelled)
        return;

    Status status = success();
    if (ending.too_large || code == CURLE_FILESIZE_EXCEEDED)
        status = Error{too_large_text(ending)};
    else if (!ending.stopped && code != CURLE_OK)
        status = Error{failure_text(ending, code)};
    const auto on_done = std::move(ending.handlers.on_done);
    transfers.erase(found);
    deliver_done(on_done, status);
}

void HttpClient::Impl::fail_early(TransferId id) {
    auto found = transfers.find(id);
    if (found == transfers.end())
        return;
    const auto on_done = std::move(found->second->handlers.on_done);
    const Status status = Error{found->second->early_failure.value_or(kBuilderError)};
    transfers.erase(found);
    deliver_done(on_done, status);
}

std::string HttpClient::Impl::failure_text(const Transfer& transfer, CURLcode code) const {
    long redirects = 0;
    if (transfer.easy)
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    const char* kind = "error sending request";
    if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)) {
        kind = "error following redirect";
    } else if (transfer.head_seen && code != CURLE_OPERATION_TIMEDOUT) {
        kind = "error decoding response body";
    }
    // Error texts reach the page, its console and standard error: no token in
    // them. The cause names at most a host.
    std::string text = std::string(kind) + " for url (" + masked_url(transfer.url) + ")";
    if (transfer.easy) {
        FailureDetails details = failure_details(transfer.easy.get(), code, transfer.proxy);
        // curl spares the hosts no_proxy names, whichever way the proxy came.
        if (no_proxy_spares(details.host))
            details.proxy.clear();
        const std::string cause = failure_cause(details);
        if (!cause.empty())
            text += ": " + cause;
    }
    return text;
}

std::string HttpClient::Impl::too_large_text(const Transfer& transfer) {
    const std::uint64_t mib = transfer.max_body_bytes >> 20;
    const std::string limit = mib << 20 == transfer.max_body_bytes
                                  ? std::to_string(mib) + " MiB"
                                  : std::to_string(transfer.max_body_bytes) + " bytes";
    return "answer too large: more than " + limit + " for url (" + masked_url(transfer.url) + ")";
}

bool HttpClient::Impl::deliver_head(Transfer& transfer, long status) {
    transfer.head_seen = true;
    if (!transfer.handlers.on_head)
        return true;
    const char* content_type = nullptr;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_TYPE, &content_type);
    const std::string_view type = content_type != nullptr ? content_type : "";
    return deliver(transfer, "head", [&] { return transfer.handlers.on_head(status, type); });
}

bool HttpClient::Impl::deliver_data(Transfer& transfer, std::string_view chunk) {
    if (!transfer.handlers.on_data || chunk.empty())
        return true;
    return deliver(transfer, "data", [&] { return transfer.handlers.on_data(chunk); });
}

// Runs one handler with the transfer pinned; exceptions must not cross curl.
bool HttpClient::Impl::deliver(Transfer& transfer, const char* what,
                               const std::function<bool()>& handler) {
    bool proceed = false;
    enter();
    try {
        proceed = handler();
    } catch (const std::exception& error) {
        g_warning("HTTP %s handler failed: %s", what, error.what());
    } catch (...) {
        g_warning("HTTP %s handler failed", what);
    }
    // Read before leaving: leaving may reap (and free) a cancelled transfer.
    const bool carry_on = proceed && !transfer.cancelled;
    if (!proceed)
        transfer.stopped = true;
    leave();
    return carry_on;
}

void HttpClient::Impl::deliver_done(const std::function<void(Status)>& on_done,
                                    const Status& status) {
    if (!on_done)
        return;
    try {
        on_done(status);
    } catch (const std::exception& error) {
        g_warning("HTTP completion handler failed: %s", error.what());
    } catch (...) {
        g_warning("HTTP completion handler failed");
    }
}

int HttpClient::Impl::on_socket_change(CURL* easy, curl_socket_t socket, int what, void* self,
                                       void* /*socket_data*/) noexcept {
    auto* impl = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
        impl->socket_watches.erase(socket);
        return 0;
    }
    // Set on whatever connection the transfer got: a pooled one that an
    // earlier request opened has no keep-alive of its own.
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    if (transfer != nullptr && transfer->keepalive)
        enable_keepalive(socket);
    SourcePtr watch(g_unix_fd_source_new(socket, watch_condition(what)));
    g_source_set_callback(watch.get(), G_SOURCE_FUNC(&Impl::on_socket_ready), impl, nullptr);
    g_source_attach(watch.get(), impl->context.get());
    impl->socket_watches[socket] = std::move(watch);
    return 0;
}

int HttpClient::Impl::on_timer_change(CURLM* /*multi*/, long timeout_ms, void* self) noexcept {
    auto* impl = static_cast<Impl*>(self);
    impl->timer.reset();
    if (timeout_ms < 0)
        return 0;
    impl->timer.reset(g_timeout_source_new(static_cast<guint>(timeout_ms)));
    g_source_set_callback(impl->timer.get(), &Impl::on_timer_due, impl, nullptr);
    g_source_attach(impl->timer.get(), impl->context.get());
    return 0;
}

gboolean HttpClient::Impl::on_socket_ready(gint fd, GIOCondition condition,
                                           gpointer self) noexcept {
    static_cast<Impl*>(self)->drive(fd, curl_action(condition));
    return G_SOURCE_CONTINUE;
}

gboolean HttpClient::Impl::on_timer_due(gpointer self) noexcept {
    auto* impl = static_cast<Impl*>(self);
    impl->timer.reset();  // curl may set a new one while it runs
    impl->drive(CURL_SOCKET_TIMEOUT, 0);
    return G_SOURCE_REMOVE;
}

gboolean HttpClient::Impl::on_early_failure(gpointer transfer) noexcept {
    auto* failed = static_cast<Transfer*>(transfer);
    failed->early_failure_source.reset();
    failed->owner->fail_early(failed->id);
    return G_SOURCE_REMOVE;
}

}  // namespace kp

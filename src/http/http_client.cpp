#include "http/http_client.h"

#include <curl/curl.h>
#include <glib-unix.h>
#include <glib.h>

#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace kp {
namespace {

constexpr const char* kBuilderError = "builder error";

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
struct SourceDeleter {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
struct ContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;
using SourcePtr = std::unique_ptr<GSource, SourceDeleter>;
using ContextPtr = std::unique_ptr<GMainContext, ContextDeleter>;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string get_url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return {};
    const CurlTextPtr owned(text);
    return text;
}

// The URL as curl will send it, or nothing when it is not an absolute http(s) URL.
std::optional<std::string> normalise_url(const std::string& url) {
    if (url.find('\0') != std::string::npos)
        return std::nullopt;
    const UrlPtr parsed(curl_url());
    if (!parsed)
        return std::nullopt;
    // URLENCODE: characters a path may not hold (a space in a panel id) are
    // percent-encoded, as a browser would, instead of failing the request.
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string scheme = get_url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string normalised = get_url_part(parsed.get(), CURLUPART_URL);
    if (normalised.empty())
        return std::nullopt;
    return normalised;
}

bool is_token_char(char c) {
    return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (const char c : name) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

bool has_header(const HttpRequest& request, std::string_view name) {
    for (const auto& [header, value] : request.headers) {
        if (equals_ignoring_case(header, name))
            return true;
    }
    return false;
}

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

}  // namespace

bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
            return false;
    }
    return true;
}

struct Transfer {
    TransferId id = 0;
    HttpClient::Impl* owner = nullptr;
    HttpHandlers handlers;
    std::string url;
    EasyPtr easy;
    SlistPtr header_list;
    // Set when the request could not be built: reported from an idle source.
    std::optional<std::string> early_failure;
    SourcePtr early_failure_source;
    bool in_multi = false;
    bool head_seen = false;
    bool stopped = false;    // a handler asked to stop: ends in success
    bool cancelled = false;  // no handler may run any more
    // The response whose header lines are being read.
    bool response_has_location = false;
};

struct HttpClient::Impl {
    explicit Impl(GMainContext* main_context);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    TransferId start(const HttpRequest& request, HttpHandlers handlers);
    void cancel(TransferId id);

    // Re-entrancy: while curl runs or a handler runs, transfers are neither added
    // to nor removed from the multi handle (curl forbids it from its callbacks,
    // and a running handler must not be destroyed); the work is done on leaving.
    void enter() { ++depth; }
    void leave();
    void add_to_multi(Transfer& transfer);
    void reap(TransferId id);

    void drive(curl_socket_t socket, int action);
    void collect_finished();
    void finish(TransferId id, CURLcode code);
    void fail_early(TransferId id);
    bool deliver_head(Transfer& transfer, long status);
    bool deliver_data(Transfer& transfer, std::string_view chunk);
    bool deliver(Transfer& transfer, const char* what, const std::function<bool()>& handler);
    static void deliver_done(const std::function<void(Status)>& on_done, const Status& status);
    std::string failure_text(const Transfer& transfer, CURLcode code) const;
    void configure(Transfer& transfer, const HttpRequest& request);

    // curl and GLib callbacks. No exception may leave them into C code; the
    // handlers' own are caught, and running out of memory in here ends the
    // process rather than unwinding through curl.
    static int on_socket_change(CURL* easy, curl_socket_t socket, int what, void* self,
                                void* socket_data) noexcept;
    static int on_timer_change(CURLM* multi, long timeout_ms, void* self) noexcept;
    static gboolean on_socket_ready(gint fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean on_timer_due(gpointer self) noexcept;
    static gboolean on_early_failure(gpointer transfer) noexcept;
    static size_t on_header_line(char* buffer, size_t size, size_t count, void* transfer) noexcept;
    static size_t on_body_data(char* buffer, size_t size, size_t count, void* transfer) noexcept;

    // ~Impl tears these down in a fixed order: the transfers leave the multi
    // handle first, then the multi handle goes (curl may still call into the
    // watches and the timer while it cleans up), then the sources.
    ContextPtr context;
    std::unordered_map<curl_socket_t, SourcePtr> socket_watches;
    SourcePtr timer;
    MultiPtr multi;
    std::map<TransferId, std::unique_ptr<Transfer>> transfers;
    std::vector<TransferId> waiting_to_add;
    std::vector<TransferId> waiting_to_reap;
    TransferId next_id = 1;
    int depth = 0;
};

HttpClient::Impl::Impl(GMainContext* main_context)
    : context(
          g_main_context_ref(main_context != nullptr ? main_context : g_main_context_default())),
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

void HttpClient::Impl::add_to_multi(Transfer& transfer) {
    if (curl_multi_add_handle(multi.get(), transfer.easy.get()) == CURLM_OK) {
        transfer.in_multi = true;
        return;
    }
    transfer.early_failure = failure_text(transfer, CURLE_OUT_OF_MEMORY);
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

    std::optional<std::string> url = normalise_url(request.url);
    bool buildable =
        url.has_value() && is_valid_header_value(request.method) && !request.method.empty();
    for (const auto& [name, value] : request.headers) {
        buildable = buildable && is_valid_header_name(name) && is_valid_header_value(value);
    }
    if (buildable) {
        created.url = std::move(*url);
        created.easy.reset(curl_easy_init());
        if (!created.easy)
            throw std::bad_alloc();
        configure(created, request);
        if (depth > 0) {
            waiting_to_add.push_back(created.id);
        } else {
            add_to_multi(created);
        }
        return created.id;
    }
    // Nothing is sent; the failure is reported from the loop, never from here.
    created.early_failure = kBuilderError;
    created.early_failure_source.reset(g_idle_source_new());
    g_source_set_callback(created.early_failure_source.get(), &Impl::on_early_failure, &created,
                          nullptr);
    g_source_attach(created.early_failure_source.get(), context.get());
    return created.id;
}

void HttpClient::Impl::configure(Transfer& transfer, const HttpRequest& request) {
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Without CURLOPT_UNRESTRICTED_AUTH curl drops Authorization when a
    // redirect changes host, port or scheme.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // Bodies are passed on exactly as they arrive.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.limits.connect_timeout.count() * 1000));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.limits.total_timeout.count() * 1000));
    if (request.limits.tcp_keepalive) {
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 10L);
    }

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
    if (!ending.stopped && code != CURLE_OK)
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
    return std::string(kind) + " for url (" + transfer.url + ")";
}

bool HttpClient::Impl::deliver_head(Transfer& transfer, long status) {
    transfer.head_seen = true;
    if (!transfer.handlers.on_head)
        return true;
    return deliver(transfer, "head", [&] { return transfer.handlers.on_head(status); });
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

int HttpClient::Impl::on_socket_change(CURL* /*easy*/, curl_socket_t socket, int what, void* self,
                                       void* /*socket_data*/) noexcept {
    auto* impl = static_cast<Impl*>(self);
    if (what == CURL_POLL_REMOVE) {
        impl->socket_watches.erase(socket);
        return 0;
    }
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

size_t HttpClient::Impl::on_header_line(char* buffer, size_t size, size_t count,
                                        void* transfer) noexcept {
    auto& receiving = *static_cast<Transfer*>(transfer);
    const size_t length = size * count;
    if (receiving.cancelled || receiving.stopped)
        return 0;
    if (receiving.head_seen)
        return length;  // trailers
    const std::string_view line(buffer, length);
    if (line.starts_with("HTTP/")) {
        receiving.response_has_location = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(receiving.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // Interim answers and redirects curl is about to follow are not the head.
        if (status < 200)
            return length;
        if (status >= 300 && status < 400 && receiving.response_has_location)
            return length;
        return receiving.owner->deliver_head(receiving, status) ? length : 0;
    }
    const std::string_view location = "location:";
    if (line.size() >= location.size() &&
        equals_ignoring_case(line.substr(0, location.size()), location)) {
        receiving.response_has_location = true;
    }
    return length;
}

size_t HttpClient::Impl::on_body_data(char* buffer, size_t size, size_t count,
                                      void* transfer) noexcept {
    auto& receiving = *static_cast<Transfer*>(transfer);
    const size_t length = size * count;
    if (receiving.cancelled || receiving.stopped)
        return 0;
    if (!receiving.head_seen) {
        long status = 0;
        curl_easy_getinfo(receiving.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (!receiving.owner->deliver_head(receiving, status))
            return 0;
    }
    return receiving.owner->deliver_data(receiving, std::string_view(buffer, length)) ? length : 0;
}

std::string_view reason_phrase(long status) {
    static const std::map<long, std::string_view> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const auto found = phrases.find(status);
    return found == phrases.end() ? std::string_view() : found->second;
}

HttpClient::HttpClient(GMainContext* context) {
    // Once per process, before the first handle; curl never undoes it.
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(global_init));
    impl_ = std::make_unique<Impl>(context);
}

HttpClient::~HttpClient() = default;

TransferId HttpClient::start(const HttpRequest& request, HttpHandlers handlers) {
    return impl_->start(request, std::move(handlers));
}

void HttpClient::cancel(TransferId id) {
    impl_->cancel(id);
}

Result<std::shared_ptr<HttpClient>> make_http_client() {
    try {
        return std::make_shared<HttpClient>(nullptr);
    } catch (const std::exception& error) {
        return Error{std::string("cannot create the HTTP client: ") + error.what()};
    }
}

}  // namespace kp

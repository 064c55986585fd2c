#include "http/proxy_lookup.h"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <utility>

#include "core/app_info.h"

namespace kp {
namespace {

// What the lookup's callback holds: a reference of its own to the cancellable,
// so it can tell that its question has gone without touching the question.
struct Asked {
    GObjectPtr<GCancellable> cancellable;
    ProxyQuestion* question = nullptr;
};

// GIO's name for a kind of proxy, and curl's. GIO's SOCKS clients hand host
// names to the proxy to resolve, and a company's SOCKS proxy is often the only
// way to resolve outside names: curl does that with socks5h. GNOME's plain
// "socks" leaves the version open; GIO tries version 5 first, as we do.
struct ProxyKind {
    std::string_view gio;
    std::string_view curl;
};
constexpr ProxyKind kProxyKinds[] = {
    {"http", "http"},      {"https", "https"},     {"socks", "socks5h"},
    {"socks5", "socks5h"}, {"socks4a", "socks4a"}, {"socks4", "socks4"},
};

std::optional<std::string> curl_proxy_for_entry(std::string_view entry) {
    const size_t separator = entry.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const GText scheme(g_ascii_strdown(entry.data(), static_cast<gssize>(separator)));
    const std::string_view rest = entry.substr(separator + 3);
    if (std::string_view(scheme.get()) == "direct")
        return std::string();
    if (rest.empty())
        return std::nullopt;
    for (const ProxyKind& kind : kProxyKinds) {
        if (kind.gio == scheme.get())
            return std::string(kind.curl) + "://" + std::string(rest);
    }
    return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(span.count()) / 1000.0);
    return text;
}

}  // namespace

namespace {

std::string variable(const char* name) {
    const char* value = g_getenv(name);
    return value != nullptr ? value : "";
}

// One no_proxy entry against a host name or address, both without brackets.
bool spared_by(std::string_view entry, std::string_view host) {
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    if (entry.empty())
        return false;
    if (entry.size() == host.size())
        return g_ascii_strncasecmp(entry.data(), host.data(), entry.size()) == 0;
    if (entry.size() > host.size())
        return false;
    const std::string_view tail = host.substr(host.size() - entry.size());
    return host[host.size() - entry.size() - 1] == '.' &&
           g_ascii_strncasecmp(entry.data(), tail.data(), entry.size()) == 0;
}

}  // namespace

std::string variable_proxy_for(std::string_view url) {
    const std::size_t separator = url.find("://");
    if (separator == std::string_view::npos)
        return {};
    const GText scheme(g_ascii_strdown(url.data(), static_cast<gssize>(separator)));
    const std::string lower = std::string(scheme.get()) + "_proxy";
    std::string proxy = variable(lower.c_str());
    if (proxy.empty()) {
        // curl skips upper-case HTTP_PROXY; this program does not (curl_proxy.cpp).
        const GText upper(g_ascii_strup(lower.c_str(), -1));
        proxy = variable(upper.get());
    }
    if (proxy.empty())
        proxy = variable("all_proxy");
    if (proxy.empty())
        proxy = variable("ALL_PROXY");
    return proxy;
}

bool no_proxy_spares(std::string_view host) {
    std::string list = variable("no_proxy");
    if (list.empty())
        list = variable("NO_PROXY");
    if (host.starts_with('[') && host.ends_with(']'))
        host = host.substr(1, host.size() - 2);
    if (host.ends_with('.'))
        host.remove_suffix(1);
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(", ");
        const std::string_view entry = rest.substr(0, end);
        if (entry == "*" || spared_by(entry, host))
            return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

bool proxy_variables_name_a_proxy() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = g_getenv(name);
        // curl, too, takes an empty variable for an unset one.
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

std::optional<std::string> curl_proxy_for(const std::vector<std::string>& answer) {
    for (const std::string& entry : answer) {
        if (auto proxy = curl_proxy_for_entry(entry))
            return proxy;
    }
    return std::nullopt;
}

ProxyLookups::ProxyLookups(const DesktopProxy& settings, GMainContext* context)
    : resolver_(share_object(settings.resolver != nullptr ? settings.resolver
                                                          : g_proxy_resolver_get_default())),
      context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())),
      patience_(settings.patience) {}

std::unique_ptr<ProxyQuestion> ProxyLookups::ask(
    const std::string& url, std::function<void(const std::string&)> on_answer) {
    auto question = std::make_unique<ProxyQuestion>(*this, std::move(on_answer));
    question->start(url);
    return question;
}

// Once per run of failures: a resolver that stays down would otherwise write a
// line for every request and every reconnection.
void ProxyLookups::failed(const std::string& why) {
    if (std::exchange(failing_, true))
        return;
    std::cerr << kProgramName << ": the desktop's proxy settings could not be read (" << why
              << "); connecting without a proxy until they can. To name a proxy, set https_proxy "
                 "and http_proxy.\n";
}

ProxyQuestion::ProxyQuestion(ProxyLookups& lookups,
                             std::function<void(const std::string&)> on_answer)
    : lookups_(lookups), on_answer_(std::move(on_answer)), cancellable_(g_cancellable_new()) {}

ProxyQuestion::~ProxyQuestion() {
    // May call on_lookup_done at once, which then finds the question cancelled.
    if (!answered_)
        g_cancellable_cancel(cancellable_.get());
}

void ProxyQuestion::start(const std::string& url) {
    auto asked = std::make_unique<Asked>();
    asked->cancellable = share_object(cancellable_.get());
    asked->question = this;
    // GIO calls back on the thread-default context of the call.
    GMainContext* context = lookups_.context_.get();
    g_main_context_push_thread_default(context);
    g_proxy_resolver_lookup_async(lookups_.resolver_.get(), url.c_str(), cancellable_.get(),
                                  &ProxyQuestion::on_lookup_done, asked.release());
    g_main_context_pop_thread_default(context);

    patience_.reset(g_timeout_source_new(static_cast<guint>(lookups_.patience_.count())));
    g_source_set_callback(patience_.get(), &ProxyQuestion::on_patience_over, this, nullptr);
    g_source_attach(patience_.get(), context);
}

void ProxyQuestion::settle(gchar** proxies, const GError* failure) {
    if (failure != nullptr) {
        lookups_.failed(failure->message);
        answer("");
        return;
    }
    std::vector<std::string> entries;
    for (gchar** entry = proxies; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    const std::optional<std::string> proxy = curl_proxy_for(entries);
    if (!proxy) {
        lookups_.failed("they name no proxy of a kind the panel can use");
        answer("");
        return;
    }
    lookups_.answered();
    answer(*proxy);
}

void ProxyQuestion::give_up() {
    g_cancellable_cancel(cancellable_.get());
    lookups_.failed("no answer within " + seconds_text(lookups_.patience_));
    answer("");
}

void ProxyQuestion::answer(const std::string& proxy) {
    answered_ = true;
    patience_.reset();
    // The handler may drop this question.
    const auto on_answer = std::move(on_answer_);
    if (on_answer)
        on_answer(proxy);
}

void ProxyQuestion::on_lookup_done(GObject* resolver, GAsyncResult* result,
                                   gpointer asked) noexcept {
    const std::unique_ptr<Asked> owned(static_cast<Asked*>(asked));
    GError* error = nullptr;
    const Owned<gchar*, g_strfreev> proxies(
        g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error));
    const GErrorPtr failure(error);
    // Dropped, or given up on: the answer reaches nothing.
    if (g_cancellable_is_cancelled(owned->cancellable.get()))
        return;
    fence_exceptions("proxy lookup",
                     [&] { owned->question->settle(proxies.get(), failure.get()); });
}

gboolean ProxyQuestion::on_patience_over(gpointer question) noexcept {
    fence_exceptions("proxy lookup", [&] { static_cast<ProxyQuestion*>(question)->give_up(); });
    return G_SOURCE_REMOVE;
}

}  // namespace kp

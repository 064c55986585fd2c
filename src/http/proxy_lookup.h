#pragma once
// A request's proxy from the desktop's settings. When no proxy variable names a
// proxy, GIO's proxy resolver (GNOME's settings, a PAC file, libproxy…) is asked
// for each request's URL before curl sees the request. A resolver that fails or
// does not answer in time costs one line on standard error and a direct
// connection, never a stalled loop.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/owned.h"

namespace kp {

// Whether http_proxy, https_proxy or all_proxy (in either case) names a proxy.
// Then the variables decide alone, as curl reads them; no_proxy on its own
// names none, and exempts its hosts from the desktop's proxy too.
bool proxy_variables_name_a_proxy();

// The proxy the variables name for `url`, as curl reads them (the scheme's
// variable, lower case only for http://, then all_proxy), with upper-case
// HTTP_PROXY as well; empty for none. no_proxy is not looked at here.
std::string variable_proxy_for(std::string_view url);

// Whether no_proxy (or NO_PROXY) spares `host` every proxy, by curl's rules:
// "*", a name or a domain suffix, an exact address.
bool no_proxy_spares(std::string_view host);

// The resolver's answer as curl's CURLOPT_PROXY: "" for a direct connection,
// or nothing when no entry is one curl can use. GIO lists proxies in the order
// to try them; curl takes one, so the first usable entry wins.
std::optional<std::string> curl_proxy_for(const std::vector<std::string>& answer);

struct DesktopProxy {
    // nullptr: GIO's default resolver, which follows the desktop's settings.
    GProxyResolver* resolver = nullptr;
    // How long a request waits for the resolver before it connects directly.
    // A normal answer takes milliseconds; a PAC file fetched over a slow
    // network may take a few seconds.
    std::chrono::milliseconds patience{5000};
};

class ProxyQuestion;

// Asks the resolver on behalf of one HTTP client; remembers whether it is
// failing, so that a failure is reported once and not for every request.
class ProxyLookups {
  public:
    ProxyLookups(const DesktopProxy& settings, GMainContext* context);
    ProxyLookups(const ProxyLookups&) = delete;
    ProxyLookups& operator=(const ProxyLookups&) = delete;

    // Asks for `url`'s proxy. `on_answer` gets curl's proxy ("" for none), once,
    // from the loop and never from inside `ask`, unless the question is dropped
    // first. The question must not outlive this object.
    std::unique_ptr<ProxyQuestion> ask(const std::string& url,
                                       std::function<void(const std::string&)> on_answer);

  private:
    friend class ProxyQuestion;
    void failed(const std::string& why);
    void answered() { failing_ = false; }

    GObjectPtr<GProxyResolver> resolver_;
    GMainContextPtr context_;
    std::chrono::milliseconds patience_;
    bool failing_ = false;
};

// One request's pending question. Dropping it cancels the lookup: its answer,
// whenever it comes, reaches nothing.
class ProxyQuestion {
  public:
    ProxyQuestion(ProxyLookups& lookups, std::function<void(const std::string&)> on_answer);
    ~ProxyQuestion();
    ProxyQuestion(const ProxyQuestion&) = delete;
    ProxyQuestion& operator=(const ProxyQuestion&) = delete;

  private:
    friend class ProxyLookups;
    void start(const std::string& url);
    void settle(gchar** proxies, const GError* failure);
    void give_up();
    void answer(const std::string& proxy);
    static void on_lookup_done(GObject* resolver, GAsyncResult* result, gpointer asked) noexcept;
    static gboolean on_patience_over(gpointer question) noexcept;

    ProxyLookups& lookups_;
    std::function<void(const std::string&)> on_answer_;
    GObjectPtr<GCancellable> cancellable_;
    SourcePtr patience_;
    bool answered_ = false;
};

}  // namespace kp

#pragma once
// Loopback peers that each fail a request in one known way (failure_peers.py),
// and the table of those failures with the cause a failure text must give.

#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "mock_server.h"
#include "slow_resolver.h"
#include "temp_dir.h"

namespace kp::test {

struct FailureCase {
    std::string name;
    // The server's base URL, without a trailing "/".
    std::string base_url;
    // The proxy to name in https_proxy for the case, if any.
    std::optional<std::string> proxy;
    // What follows the failure kind and URL, after ": ".
    std::string cause;
};

class FailurePeers {
  public:
    FailurePeers() {
        const nlohmann::json line = nlohmann::json::parse(
            start_python_script("tests/unit/failure_peers.py", {dir_.path()}, pid_));
        ca_file_ = line.at("ca_file").get<std::string>();
        ports_ = line.at("ports");
    }
    ~FailurePeers() { stop_child(pid_); }
    FailurePeers(const FailurePeers&) = delete;
    FailurePeers& operator=(const FailurePeers&) = delete;

    // The test authority that signed the expired, other-host and valid peers.
    const std::string& ca_file() const { return ca_file_; }

    std::string url(const std::string& scheme, const std::string& peer) const {
        return scheme + "://127.0.0.1:" + std::to_string(ports_.at(peer).get<int>());
    }

    std::vector<FailureCase> cases() const {
        const std::string certificate = "the server's certificate for 127.0.0.1";
        // Through a proxy the server is never reached: any name serves.
        const std::string behind_proxy = "https://panel.example";
        return {
            {"self-signed", url("https", "self_signed"), std::nullopt,
             certificate + " is not trusted: it is self-signed"},
            {"expired", url("https", "expired"), std::nullopt, certificate + " has expired"},
            {"another host", url("https", "other_host"), std::nullopt,
             "the server's certificate does not name 127.0.0.1"},
            {"handshake", url("https", "tls_alert"), std::nullopt,
             "the TLS handshake failed (no TLS version or cipher in common, or the port does "
             "not speak TLS)"},
            {"refused", url("http", "refused"), std::nullopt, "the connection was refused"},
            {"reset", url("http", "reset"), std::nullopt, "the connection was reset"},
            {"not found", std::string("http://") + kMissingHost, std::nullopt,
             std::string("the host name ") + kMissingHost + " was not found"},
            {"proxy 407", behind_proxy, url("http", "proxy_407"),
             "the proxy requires authentication (407 Proxy Authentication Required)"},
            {"proxy 403", behind_proxy, url("http", "proxy_403"),
             "the proxy refused the connection (403 Forbidden)"},
            {"proxy not found", behind_proxy, "http://proxy.invalid:3128",
             "the proxy's host name was not found"},
            // An https:// proxy's certificate is the proxy's fault, not the server's.
            {"proxy self-signed", behind_proxy, url("https", "self_signed"),
             "the proxy's certificate is not trusted: it is self-signed"},
            {"proxy for another host", behind_proxy, url("https", "other_host"),
             "the proxy's certificate does not name the proxy's host"},
        };
    }

  private:
    TempDir dir_;
    GPid pid_ = 0;
    std::string ca_file_;
    nlohmann::json ports_;
};

// Names `proxy` as the https proxy for the life of the guard.
class HttpsProxyFor {
  public:
    explicit HttpsProxyFor(const std::optional<std::string>& proxy) : set_(proxy.has_value()) {
        if (set_)
            g_setenv("https_proxy", proxy->c_str(), TRUE);
    }
    ~HttpsProxyFor() {
        if (set_)
            g_unsetenv("https_proxy");
    }
    HttpsProxyFor(const HttpsProxyFor&) = delete;
    HttpsProxyFor& operator=(const HttpsProxyFor&) = delete;

  private:
    bool set_;
};

}  // namespace kp::test

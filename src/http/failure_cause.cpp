#include "http/failure_cause.h"

#include <cerrno>
#include <string_view>

#include "http/curl_owned.h"
#include "http/status_text.h"

namespace kp {
namespace {

// OpenSSL's certificate verification results (X509_V_ERR_*), as curl hands
// them on; curl leaves 1 in place until the chain has been checked.
enum VerifyResult : long {
    kVerifyOk = 0,
    kVerifyNotDone = 1,
    kIssuerUnknown = 2,
    kNotYetValid = 9,
    kExpired = 10,
    kSelfSigned = 18,
    kSelfSignedInChain = 19,
    kIssuerNotLocal = 20,
    kLeafNotVerifiable = 21,
    kUntrusted = 27,
    kHostnameMismatch = 62,
};

std::string host_of(const char* url) {
    if (url == nullptr)
        return {};
    const UrlPtr parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return {};
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    const CurlTextPtr owned(host);
    return owned.get();
}

// "example.org", or words for it when the address could not be read back.
std::string host_or(const std::string& host, std::string_view otherwise) {
    return host.empty() ? std::string(otherwise) : host;
}

// The chain was fine (or never got that far): curl's own check of the name is
// what failed.
bool name_check_failed(long verify_result) {
    return verify_result == kVerifyOk || verify_result == kVerifyNotDone ||
           verify_result == kHostnameMismatch;
}

// `certificate` says whose it is; `named` is the host it had to name.
std::string certificate_cause(long verify_result, const std::string& certificate,
                              const std::string& named) {
    if (name_check_failed(verify_result))
        return certificate + " does not name " + named;
    switch (verify_result) {
        case kExpired:
            return certificate + " has expired";
        case kNotYetValid:
            return certificate + " is not valid yet (check the clock)";
        case kSelfSigned:
            return certificate + " is not trusted: it is self-signed";
        case kIssuerUnknown:
        case kSelfSignedInChain:
        case kIssuerNotLocal:
        case kLeafNotVerifiable:
        case kUntrusted:
            return certificate + " is not trusted: its issuer is not in the system's trust store";
        default:
            return certificate + " was rejected (verification error " +
                   std::to_string(verify_result) + ")";
    }
}

std::string server_certificate_cause(long verify_result, const std::string& host) {
    std::string certificate = "the server's certificate";
    if (!name_check_failed(verify_result) && !host.empty())
        certificate += " for " + host;
    return certificate_cause(verify_result, certificate, host_or(host, "the host asked for"));
}

// Failures of the connection itself, by the socket's errno.
std::string connection_cause(long os_errno, std::string_view otherwise) {
    switch (os_errno) {
        case ECONNREFUSED:
            return "the connection was refused";
        case ECONNRESET:
            return "the connection was reset";
        case ETIMEDOUT:
            return "the connection timed out";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "the network or host is unreachable";
        default:
            return std::string(otherwise);
    }
}

// Failures of the connection to the proxy itself, naming it.
std::string proxy_connection_cause(long os_errno, const std::string& proxy) {
    const std::string named = "the proxy " + proxy;
    switch (os_errno) {
        case ECONNREFUSED:
            return named + " refused the connection";
        case ETIMEDOUT:
            return "the connection to " + named + " timed out";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return named + " is unreachable";
        default:
            return "the connection to " + named + " could not be made";
    }
}

std::string proxy_answer_cause(long status) {
    const std::string_view reason = reason_phrase(status);
    std::string answer = std::to_string(status);
    if (!reason.empty())
        answer.append(" ").append(reason);
    if (status == 407)
        return "the proxy requires authentication (" + answer + ")";
    return "the proxy refused the connection (" + answer + ")";
}

std::string socks_cause(long proxy_error, const std::string& host) {
    switch (proxy_error) {
        case CURLPX_NO_AUTH:
        case CURLPX_USER_REJECTED:
        case CURLPX_RECV_AUTH:
        case CURLPX_SEND_AUTH:
            return "the proxy requires authentication or rejected the credentials";
        case CURLPX_REPLY_NOT_ALLOWED:
        case CURLPX_REQUEST_FAILED:
            return "the proxy refused the connection";
        case CURLPX_RESOLVE_HOST:
            return "the proxy did not find the host name " + host_or(host, "of the server");
        case CURLPX_REPLY_CONNECTION_REFUSED:
            return "the server refused the proxy's connection";
        case CURLPX_REPLY_HOST_UNREACHABLE:
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
            return "the proxy cannot reach the server";
        default:
            return "the proxy failed (error " + std::to_string(proxy_error) + ")";
    }
}

}  // namespace

std::string proxy_address(const std::string& proxy) {
    if (proxy.empty())
        return {};
    const UrlPtr parsed(curl_url());
    const std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    char* host = nullptr;
    char* scheme = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    const CurlTextPtr owned_host(host);
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    const CurlTextPtr owned_scheme(scheme);
    std::string port_text;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        const CurlTextPtr owned_port(port);
        port_text = owned_port.get();
    } else {
        port_text = scheme != nullptr && std::string_view(scheme) == "https" ? "443" : "1080";
    }
    return std::string(owned_host.get()) + ":" + port_text;
}

FailureDetails failure_details(CURL* easy, CURLcode code, const std::string& proxy) {
    FailureDetails details;
    details.code = code;
    details.proxy = proxy_address(proxy);
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &details.verify_result);
    curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &details.proxy_verify_result);
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &details.os_errno);
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &details.connect_code);
    curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &details.proxy_error);
    long request_size = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    details.request_sent = request_size > 0;
    // The address last asked for: after a redirect, the host that failed.
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    details.host = host_of(url);
    return details;
}

std::string failure_cause(const FailureDetails& details) {
    // A proxy that answered CONNECT with a failure: curl reports it as a
    // receive error (later versions as a failed connect).
    if (details.connect_code != 0 && (details.connect_code < 200 || details.connect_code > 299))
        return proxy_answer_cause(details.connect_code);
    switch (details.code) {
        case CURLE_PEER_FAILED_VERIFICATION:
            // An https:// proxy is checked before the server is reached, and
            // the proxy's host is not among the details: the user named it.
            if (details.proxy_verify_result != kVerifyOk)
                return certificate_cause(details.proxy_verify_result, "the proxy's certificate",
                                         "the proxy's host");
            return server_certificate_cause(details.verify_result, details.host);
        case CURLE_SSL_CACERT_BADFILE:
            return "the system's trust store could not be read";
        case CURLE_SSL_CONNECT_ERROR:
            return "the TLS handshake failed (no TLS version or cipher in common, or the port "
                   "does not speak TLS)";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the host name " + host_or(details.host, "of the server") + " was not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the proxy's host name was not found";
        case CURLE_COULDNT_CONNECT:
            // Through a proxy, the connection curl could not make is the proxy's.
            if (!details.proxy.empty())
                return proxy_connection_cause(details.os_errno, details.proxy);
            return connection_cause(details.os_errno, "the connection could not be made");
        case CURLE_OPERATION_TIMEDOUT:
            return details.request_sent ? "the server did not answer in time"
                                        : "the connection timed out";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return connection_cause(details.os_errno, "the connection was lost");
        case CURLE_PARTIAL_FILE:
            return "the connection closed before the answer was complete";
        case CURLE_GOT_NOTHING:
            return "the server closed the connection without answering";
        case CURLE_PROXY:
            return socks_cause(details.proxy_error, details.host);
        default:
            return {};
    }
}

}  // namespace kp

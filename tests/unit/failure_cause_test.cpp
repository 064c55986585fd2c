#include "http/failure_cause.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kp {
namespace {

FailureDetails with(CURLcode code) {
    FailureDetails details;
    details.code = code;
    details.host = "panel.example.org";
    return details;
}

// The causes the loopback peers cannot bring about on demand (a connection
// that times out, a clock that is behind, a SOCKS proxy), and the choices
// between curl's details that decide the wording.
TEST(FailureCause, ReadsCurlsDetailsNotItsMessage) {
    struct Case {
        const char* name;
        FailureDetails details;
        std::string cause;
    };
    auto verify = [](long result) {
        FailureDetails details = with(CURLE_PEER_FAILED_VERIFICATION);
        details.verify_result = result;
        return details;
    };
    // The server's result stays 0, as curl leaves it when the server is never reached.
    auto proxy_verify = [&verify](long result) {
        FailureDetails details = verify(0);
        details.proxy_verify_result = result;
        return details;
    };
    auto errno_of = [](CURLcode code, long os_errno) {
        FailureDetails details = with(code);
        details.os_errno = os_errno;
        return details;
    };
    auto proxy_answer = [](CURLcode code, long status) {
        FailureDetails details = with(code);
        details.connect_code = status;
        return details;
    };
    auto socks = [](long proxy_error) {
        FailureDetails details = with(CURLE_PROXY);
        details.proxy_error = proxy_error;
        return details;
    };
    auto timed_out = [](bool request_sent) {
        FailureDetails details = with(CURLE_OPERATION_TIMEDOUT);
        details.request_sent = request_sent;
        return details;
    };
    auto through_proxy = [](long os_errno) {
        FailureDetails details = with(CURLE_COULDNT_CONNECT);
        details.os_errno = os_errno;
        details.proxy = "proxy.example.org:3128";
        return details;
    };
    FailureDetails no_host = verify(20);
    no_host.host.clear();
    const std::string certificate = "the server's certificate for panel.example.org";
    const Case cases[] = {
        {"unknown issuer", verify(20),
         certificate + " is not trusted: its issuer is not in the "
                       "system's trust store"},
        {"self-signed in chain", verify(19),
         certificate + " is not trusted: its issuer is not "
                       "in the system's trust store"},
        {"self-signed", verify(18), certificate + " is not trusted: it is self-signed"},
        {"expired", verify(10), certificate + " has expired"},
        {"not yet valid", verify(9), certificate + " is not valid yet (check the clock)"},
        {"name checked by OpenSSL", verify(62),
         "the server's certificate does not name panel.example.org"},
        {"name checked by curl", verify(1),
         "the server's certificate does not name panel.example.org"},
        {"other verification error", verify(23),
         certificate + " was rejected (verification error 23)"},
        {"no host known", no_host,
         "the server's certificate is not trusted: its issuer is not in the system's trust "
         "store"},
        {"proxy not yet valid", proxy_verify(9),
         "the proxy's certificate is not valid yet (check the clock)"},
        {"proxy's name checked by curl, server not reached", proxy_verify(1),
         "the proxy's certificate does not name the proxy's host"},
        {"refused", errno_of(CURLE_COULDNT_CONNECT, ECONNREFUSED), "the connection was refused"},
        {"unreachable", errno_of(CURLE_COULDNT_CONNECT, ENETUNREACH),
         "the network or host is unreachable"},
        {"no errno", errno_of(CURLE_COULDNT_CONNECT, 0), "the connection could not be made"},
        {"connecting timed out", timed_out(false), "the connection timed out"},
        {"the answer timed out", timed_out(true), "the server did not answer in time"},
        {"keep-alive gave up", errno_of(CURLE_RECV_ERROR, ETIMEDOUT), "the connection timed out"},
        {"reset while sending", errno_of(CURLE_SEND_ERROR, ECONNRESET), "the connection was reset"},
        {"lost", errno_of(CURLE_RECV_ERROR, 0), "the connection was lost"},
        {"closed early", with(CURLE_PARTIAL_FILE),
         "the connection closed before the answer was complete"},
        {"not found", with(CURLE_COULDNT_RESOLVE_HOST),
         "the host name panel.example.org was not found"},
        {"proxy not found", with(CURLE_COULDNT_RESOLVE_PROXY),
         "the proxy's host name was not found"},
        {"proxy 407 as a receive error", proxy_answer(CURLE_RECV_ERROR, 407),
         "the proxy requires authentication (407 Proxy Authentication Required)"},
        {"proxy 502 as a failed connect", proxy_answer(CURLE_COULDNT_CONNECT, 502),
         "the proxy refused the connection (502 Bad Gateway)"},
        {"proxy's tunnel open, server failed", proxy_answer(CURLE_PARTIAL_FILE, 200),
         "the connection closed before the answer was complete"},
        {"socks credentials", socks(CURLPX_USER_REJECTED),
         "the proxy requires authentication or rejected the credentials"},
        {"socks not allowed", socks(CURLPX_REPLY_NOT_ALLOWED), "the proxy refused the connection"},
        {"socks other", socks(CURLPX_BAD_VERSION), "the proxy failed (error 2)"},
        {"proxy refused", through_proxy(ECONNREFUSED),
         "the proxy proxy.example.org:3128 refused the connection"},
        {"proxy timed out", through_proxy(ETIMEDOUT),
         "the connection to the proxy proxy.example.org:3128 timed out"},
        {"proxy unreachable", through_proxy(EHOSTUNREACH),
         "the proxy proxy.example.org:3128 is unreachable"},
        {"proxy, no errno", through_proxy(0),
         "the connection to the proxy proxy.example.org:3128 could not be made"},
        {"nothing to add", with(CURLE_TOO_MANY_REDIRECTS), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_cause(c.details), c.cause) << c.name;
}

TEST(FailureCause, ProxyAddressIsHostAndPort) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://proxy.example.org:3128", "proxy.example.org:3128"},
        {"proxy.example.org:3128", "proxy.example.org:3128"},
        {"http://user:secret@proxy.example.org:8080/", "proxy.example.org:8080"},
        {"http://proxy.example.org", "proxy.example.org:1080"},
        {"https://proxy.example.org", "proxy.example.org:443"},
        {"socks5h://[::1]:1080", "[::1]:1080"},
        {"", ""},
    };
    for (const auto& [proxy, address] : cases)
        EXPECT_EQ(proxy_address(proxy), address) << proxy;
}

}  // namespace
}  // namespace kp

#pragma once
// Why a transfer failed, in words a user can act on ("the server's certificate
// for example.org has expired"). Read from curl's structured details, never
// from its English message.

#include <curl/curl.h>

#include <string>

namespace kp {

struct FailureDetails {
    CURLcode code = CURLE_OK;
    // CURLINFO_SSL_VERIFYRESULT: an X509_V_ERR_* number; 1 until curl has one.
    long verify_result = 0;
    // CURLINFO_PROXY_SSL_VERIFYRESULT: the same for an https:// proxy; 0 when
    // there is none or it passed.
    long proxy_verify_result = 0;
    // CURLINFO_OS_ERRNO: the errno of the last failed socket call, or 0.
    long os_errno = 0;
    // CURLINFO_HTTP_CONNECTCODE: the proxy's answer to CONNECT, or 0.
    long connect_code = 0;
    // CURLINFO_PROXY_ERROR: a CURLPX_* code when a SOCKS proxy failed.
    long proxy_error = 0;
    // Whether the request went out (CURLINFO_REQUEST_SIZE above zero).
    bool request_sent = false;
    // The host the failing request was for, without user info or port.
    std::string host;
    // "HOST:PORT" of the proxy the request went to, empty for a direct one.
    std::string proxy;
};

// The details of a finished transfer that ended with `code`. `proxy` is the
// proxy handed to curl, or that the proxy variables name for the request
// (empty for none).
FailureDetails failure_details(CURL* easy, CURLcode code, const std::string& proxy = {});

// "HOST:PORT" of a proxy as curl reads it: scheme optional, curl's default
// port (443 for https://, else 1080) when none is given; empty when it
// cannot be read.
std::string proxy_address(const std::string& proxy);

// The cause in plain words, or empty when there is nothing to add to the kind.
std::string failure_cause(const FailureDetails& details);

}  // namespace kp

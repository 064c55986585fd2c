#include "http/request_checks.h"
#include "http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kp {
namespace {

using namespace std::string_literals;

struct RequestCase {
    const char* name;
    HttpRequest request;
    std::optional<std::string> url;  // nothing: the request must not be sent
};

HttpRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {"GET", std::move(url), std::move(headers), std::nullopt, {}};
}

TEST(RequestChecks, DecideWhatMayBeSentWithoutAServer) {
    const std::vector<RequestCase> cases = {
        {"plain http", get("http://h:1/a"), "http://h:1/a"},
        {"https with query", get("https://h/a?b=c"), "https://h/a?b=c"},
        {"a space in the path is encoded", get("http://h/a b"), "http://h/a%20b"},
        {"a fragment is left behind, a space in it too", get("http://h/a?q=1# x"),
         "http://h/a?q=1"},
        {"a space in the user name", get("http:// u@h/"), std::nullopt},
        {"empty URL", get(""), std::nullopt},
        {"relative URL", get("/relative"), std::nullopt},
        {"other scheme", get("file:///etc/passwd"), std::nullopt},
        {"NUL inside the URL", get("http://h/a\0b"s), std::nullopt},
        {"CR LF in a header value", get("http://h/", {{"Authorization", "a\r\nX: 1"}}),
         std::nullopt},
        {"DEL in a header value", get("http://h/", {{"A", "a\x7f"}}), std::nullopt},
        {"tab in a header value is fine", get("http://h/", {{"A", "a\tb"}}), "http://h/"},
        {"empty header value is fine", get("http://h/", {{"A", ""}}), "http://h/"},
        {"space in a header name", get("http://h/", {{"Bad Name", "v"}}), std::nullopt},
        {"colon in a header name", get("http://h/", {{"A:", "v"}}), std::nullopt},
        {"empty header name", get("http://h/", {{"", "v"}}), std::nullopt},
        {"token punctuation in a name", get("http://h/", {{"X-a!#$%&'*+.^_`|~", "v"}}),
         "http://h/"},
        {"empty method", {"", "http://h/", {}, std::nullopt, {}}, std::nullopt},
        {"CR LF in the method", {"GET\r\n", "http://h/", {}, std::nullopt, {}}, std::nullopt},
        {"unknown method is sent as given",
         {"PATCH", "http://h/", {}, std::nullopt, {}},
         "http://h/"},
    };
    for (const RequestCase& c : cases) {
        EXPECT_EQ(sendable_url(c.request), c.url) << c.name;
    }
}

// What may be sent is what curl would send of it again: a host curl decodes
// from percent signs into a number is read as an address only the second time.
TEST(RequestChecks, WhatMayBeSentReadsTheSameAgain) {
    const char* const urls[] = {"https:/824%333", "http://%31%32%37.0.0.1/a", "http://0x7f.1/",
                                "http://h/a b?c d", "HTTP://H:80/./a/../b"};
    // Which of these a libcurl release accepts, and how it spells them, varies.
    for (const char* url : urls) {
        const std::optional<std::string> first = sendable_url(get(url));
        if (first) {
            EXPECT_EQ(sendable_url(get(*first)), first) << url;
        }
    }
}

TEST(MaskedUrl, HidesUserInfoAndQueryOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h/api/panels/p/events", "https://h/api/panels/p/events"},
        {"https://user:tok@h:8443/a?token=tok", "https://***@h:8443/a?***"},
        {"http://tok@h", "http://***@h"},
        {"http://h/a?x=1#frag", "http://h/a?***#frag"},
        {"http://h/a#frag?not-a-query", "http://h/a#frag?not-a-query"},
        {"http://a@b@h/p@q", "http://***@h/p@q"},
        {"http://h?", "http://h?***"},
        {"", ""},
    };
    for (const auto& [url, masked] : cases)
        EXPECT_EQ(masked_url(url), masked) << url;
}

}  // namespace
}  // namespace kp

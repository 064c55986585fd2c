#include "http/proxy_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_proxy_resolver.h"
#include "http/http_client.h"
#include "main_loop.h"
#include "mock_server.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Unsets every proxy variable for its life, then puts them back as they were.
class NoProxyVariables {
  public:
    NoProxyVariables() {
        for (const char* name : kProxyVariables) {
            const char* value = g_getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            g_unsetenv(name);
        }
    }
    ~NoProxyVariables() {
        size_t i = 0;
        for (const char* name : kProxyVariables) {
            if (saved_[i]) {
                g_setenv(name, saved_[i]->c_str(), TRUE);
            } else {
                g_unsetenv(name);
            }
            ++i;
        }
    }
    NoProxyVariables(const NoProxyVariables&) = delete;
    NoProxyVariables& operator=(const NoProxyVariables&) = delete;

  private:
    std::vector<std::optional<std::string>> saved_;
};

TEST(ProxyAnswer, BecomesCurlsProxy) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"direct", {"direct://"}, ""},
        {"http", {"http://proxy.example:3128"}, "http://proxy.example:3128"},
        {"https", {"https://proxy.example:443"}, "https://proxy.example:443"},
        {"credentials kept",
         {"http://me:p%40ss@proxy.example:8080"},
         "http://me:p%40ss@proxy.example:8080"},
        {"IPv6 address", {"http://[::1]:3128"}, "http://[::1]:3128"},
        // The proxy resolves host names, as GIO's own SOCKS clients have it.
        {"GNOME's socks", {"socks://proxy.example:1080"}, "socks5h://proxy.example:1080"},
        {"socks5", {"socks5://proxy.example:1080"}, "socks5h://proxy.example:1080"},
        {"socks4a", {"socks4a://proxy.example:1080"}, "socks4a://proxy.example:1080"},
        {"socks4", {"socks4://proxy.example:1080"}, "socks4://proxy.example:1080"},
        {"scheme in capitals", {"HTTP://proxy.example:3128"}, "http://proxy.example:3128"},
        {"first usable wins",
         {"ftp://proxy.example", "http://b.example:1", "direct://"},
         "http://b.example:1"},
        {"direct first wins", {"direct://", "http://b.example:1"}, ""},
        {"nothing usable", {"ftp://proxy.example", "gopher://x"}, std::nullopt},
        {"no scheme", {"proxy.example:3128"}, std::nullopt},
        {"no host", {"http://"}, std::nullopt},
        {"empty answer", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(curl_proxy_for(c.answer), c.proxy) << c.name;
}

TEST(ProxyVariables, OnlyAVariableThatNamesAProxyCounts) {
    const NoProxyVariables clean;
    struct Case {
        const char* name;
        const char* value;
        bool names_a_proxy;
    };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"no_proxy", "example.org", false},
        {"NO_PROXY", "*", false},
        {"http_proxy", "", false},
        {"http_proxy", "http://proxy.example:3128", true},
        {"HTTP_PROXY", "http://proxy.example:3128", true},
        {"https_proxy", "http://proxy.example:3128", true},
        {"HTTPS_PROXY", "http://proxy.example:3128", true},
        {"all_proxy", "socks5://proxy.example:1080", true},
        {"ALL_PROXY", "socks5://proxy.example:1080", true},
    };
    for (const Case& c : cases) {
        if (c.name != nullptr)
            g_setenv(c.name, c.value, TRUE);
        EXPECT_EQ(proxy_variables_name_a_proxy(), c.names_a_proxy)
            << (c.name ? c.name : "none") << "=" << (c.value ? c.value : "");
        if (c.name != nullptr)
            g_unsetenv(c.name);
    }
}

// The client against a scripted desktop. The mock server serves as the proxy
// too: it takes a proxy's absolute-form requests. Names under .invalid are
// never found, so a request for one arrives only through a proxy.
class DesktopProxyTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MockServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->reset();
        server_->configure({{"routes", {{"/x", {{"status", 200}, {"body", "ok"}}}}}});
    }

    // One request's outcome, once the loop has ended it.
    Status fetch(const std::string& url) {
        HttpRequest request;
        request.url = url;
        std::optional<Status> outcome;
        HttpHandlers handlers;
        handlers.on_done = [&outcome](const Status& status) { outcome = status; };
        client_->start(request, std::move(handlers));
        EXPECT_FALSE(outcome) << "ended from inside start";
        EXPECT_TRUE(test::run_until([&] { return outcome.has_value(); }));
        return outcome.value_or(Error{"no outcome"});
    }

    static std::string mock_as_proxy() { return server_->url(); }
    static std::string dead_proxy() { return "http://127.0.0.1:1"; }

    static std::unique_ptr<test::MockServer> server_;
    const NoProxyVariables clean_;
    // Declared before the client, which holds a reference to its resolver.
    test::FakeProxyResolver desktop_;
    std::unique_ptr<HttpClient> client_ = std::make_unique<HttpClient>(
        nullptr, std::string(), DesktopProxy{desktop_.resolver(), 200ms});
};

std::unique_ptr<test::MockServer> DesktopProxyTest::server_;

TEST_F(DesktopProxyTest, EachRequestGoesWhereTheDesktopSays) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        std::string url;
        bool reaches_the_server;
    };
    const Case cases[] = {
        {"proxy", {mock_as_proxy()}, "http://panel.invalid/x", true},
        {"direct to a name only the proxy knows", {"direct://"}, "http://panel.invalid/x", false},
        {"direct", {"direct://"}, server_->url() + "/x", true},
        {"nothing usable: direct", {"ftp://proxy.example"}, server_->url() + "/x", true},
    };
    for (const Case& c : cases) {
        server_->reset();
        server_->configure({{"routes", {{"/x", {{"status", 200}, {"body", "ok"}}}}}});
        desktop_.answer = c.answer;
        desktop_.asked.clear();
        testing::internal::CaptureStderr();
        const Status outcome = fetch(c.url);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome.ok(), c.reaches_the_server) << c.name;
        EXPECT_EQ(server_->requests("/x").size(), c.reaches_the_server ? 1U : 0U) << c.name;
        EXPECT_EQ(desktop_.asked, std::vector<std::string>{c.url}) << c.name;
    }
}

// A resolver that fails or keeps silent costs a bounded wait and a direct
// connection; the line on standard error comes once per run of failures.
TEST_F(DesktopProxyTest, FailingOrSilentDesktopMeansDirectAndOneLine) {
    const std::string url = server_->url() + "/x";
    const std::string line = "the desktop's proxy settings could not be read";
    auto lines_in = [&line](const std::string& text) {
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++count;
        return count;
    };

    testing::internal::CaptureStderr();
    desktop_.mode = test::FakeProxyResolver::Mode::fail;
    EXPECT_TRUE(fetch(url).ok());
    EXPECT_TRUE(fetch(url).ok());
    desktop_.mode = test::FakeProxyResolver::Mode::hold;
    EXPECT_TRUE(fetch(url).ok());
    const std::string first_run = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_in(first_run), 1U) << first_run;
    EXPECT_NE(first_run.find("(the PAC file could not be fetched)"), std::string::npos)
        << first_run;

    // A late answer, after the request went direct, changes nothing.
    desktop_.answer = {dead_proxy()};
    desktop_.answer_held();
    test::run_for(50ms);

    // Working again, then silent: a new run of failures, a new line.
    testing::internal::CaptureStderr();
    desktop_.mode = test::FakeProxyResolver::Mode::answer;
    desktop_.answer = {"direct://"};
    EXPECT_TRUE(fetch(url).ok());
    desktop_.mode = test::FakeProxyResolver::Mode::hold;
    EXPECT_TRUE(fetch(url).ok());
    const std::string second_run = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_in(second_run), 1U) << second_run;
    EXPECT_NE(second_run.find("(no answer within 0.2 s)"), std::string::npos) << second_run;
    EXPECT_EQ(server_->requests("/x").size(), 5U);
}

TEST_F(DesktopProxyTest, VariablesWinOverTheDesktop) {
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        std::string url;
        bool desktop_asked;
    };
    const Case cases[] = {
        {"http_proxy", "http_proxy", mock_as_proxy(), "http://panel.invalid/x", false},
        {"HTTP_PROXY", "HTTP_PROXY", mock_as_proxy(), "http://panel.invalid/x", false},
        {"all_proxy", "all_proxy", mock_as_proxy(), "http://panel.invalid/x", false},
        // As before: https_proxy covers https:// alone, so this goes direct.
        {"https_proxy", "https_proxy", dead_proxy(), server_->url() + "/x", false},
        // no_proxy names no proxy, and spares its hosts the desktop's.
        {"no_proxy", "no_proxy", "127.0.0.1", server_->url() + "/x", true},
    };
    desktop_.answer = {dead_proxy()};
    for (const Case& c : cases) {
        desktop_.asked.clear();
        g_setenv(c.variable, c.value.c_str(), TRUE);
        const Status outcome = fetch(c.url);
        g_unsetenv(c.variable);
        EXPECT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
        EXPECT_EQ(desktop_.asked.size(), c.desktop_asked ? 1U : 0U) << c.name;
    }
}

// A proxy that is down is named in the failure, wherever it came from; a host
// that no_proxy spares went direct, and its failure names no proxy.
TEST_F(DesktopProxyTest, AProxyThatRefusesIsNamed) {
    const std::string refused = "the proxy 127.0.0.1:1 refused the connection";
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        std::string desktop;
        std::string url;
        std::string cause;
    };
    const Case cases[] = {
        {"from the desktop", nullptr, "", dead_proxy(), "http://panel.invalid/x", refused},
        {"desktop's socks", nullptr, "", "socks://127.0.0.1:1", "http://panel.invalid/x", refused},
        {"desktop, no port", nullptr, "", "http://127.0.0.1", "http://panel.invalid/x",
         "the proxy 127.0.0.1:1080 refused the connection"},
        {"http_proxy", "http_proxy", dead_proxy(), "", "http://panel.invalid/x", refused},
        {"HTTP_PROXY", "HTTP_PROXY", dead_proxy(), "", "http://panel.invalid/x", refused},
        {"all_proxy without a scheme", "all_proxy", "127.0.0.1:1", "", "http://panel.invalid/x",
         refused},
        {"https_proxy leaves http:// direct", "https_proxy", dead_proxy(), "",
         "http://127.0.0.1:1/x", "the connection was refused"},
        {"no_proxy spares the host", "no_proxy", "127.0.0.1", dead_proxy(), "http://127.0.0.1:1/x",
         "the connection was refused"},
    };
    for (const Case& c : cases) {
        desktop_.answer = {c.desktop.empty() ? "direct://" : c.desktop};
        if (c.variable != nullptr)
            g_setenv(c.variable, c.value.c_str(), TRUE);
        const Status outcome = fetch(c.url);
        if (c.variable != nullptr)
            g_unsetenv(c.variable);
        ASSERT_FALSE(outcome.ok()) << c.name;
        EXPECT_TRUE(outcome.error().ends_with(": " + c.cause)) << c.name << ": " << outcome.error();
    }
}

TEST(ProxyVariables, NoProxyFollowsCurlsRules) {
    const NoProxyVariables clean;
    struct Case {
        const char* list;
        const char* host;
        bool spared;
    };
    const Case cases[] = {
        {"*", "panel.example.org", true},
        {"example.org", "panel.example.org", true},
        {".example.org", "panel.example.org", true},
        {"example.org", "panel.EXAMPLE.org.", true},
        {"ample.org", "panel.example.org", false},
        {"localhost, 127.0.0.1", "127.0.0.1", true},
        {"10.0.0.1", "127.0.0.1", false},
        {"::1", "[::1]", true},
        {"", "panel.example.org", false},
    };
    for (const Case& c : cases) {
        g_setenv("no_proxy", c.list, TRUE);
        EXPECT_EQ(no_proxy_spares(c.host), c.spared) << c.list << " / " << c.host;
    }
}
// A request dropped while its lookup is pending (the stream stopped, the
// window closed) hears nothing more, whatever the resolver does later.
TEST_F(DesktopProxyTest, RequestDroppedWhileAskingHearsNothing) {
    desktop_.mode = test::FakeProxyResolver::Mode::hold;
    desktop_.answer = {mock_as_proxy()};
    int calls = 0;
    HttpHandlers handlers;
    handlers.on_head = [&calls](long, std::string_view) { return ++calls > 0; };
    handlers.on_done = [&calls](const Status&) { ++calls; };
    HttpRequest request;
    request.url = "http://panel.invalid/x";
    const TransferId cancelled = client_->start(request, handlers);
    client_->start(request, handlers);  // still asking when the client goes
    test::run_until([&] { return desktop_.held() == 2; });
    ASSERT_EQ(desktop_.held(), 2U);

    client_->cancel(cancelled);
    client_.reset();
    test::run_for(300ms);  // past the patience
    desktop_.answer_held();
    test::run_for(50ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(server_->requests("/x").empty());
}

}  // namespace
}  // namespace kp

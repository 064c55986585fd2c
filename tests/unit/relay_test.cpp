#include "relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "failing_curl_init.h"
#include "failure_peers.h"
#include "http/http_client.h"
#include "main_loop.h"
#include "mock_server.h"

namespace kp {
namespace {

using nlohmann::json;
using test::recorded_header;

class Relay : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<test::MockServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        server_->reset();
        state_.config.kolvane_url = server_->url();
        state_.config.api_token = "secret";
    }

    // One relayed call, answered later on the loop and exactly once.
    Result<std::string> relay(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
        std::optional<Result<std::string>> answer;
        int answers = 0;
        api_request(state_.calls, *state_.client, state_.config, method, path, body,
                    [&](Result<std::string> result) {
                        ++answers;
                        answer = std::move(result);
                    });
        EXPECT_EQ(answers, 0) << "answered before the loop ran";
        EXPECT_TRUE(test::run_until([&] { return answers > 0; }));
        test::run_for(std::chrono::milliseconds(20));
        EXPECT_EQ(answers, 1);
        return answer.value_or(Error{"no answer"});
    }

    json last_request() const {
        const json all = server_->requests();
        return all.empty() ? json() : all.back();
    }

    static std::unique_ptr<test::MockServer> server_;
    struct {
        std::shared_ptr<HttpClient> client = make_http_client().value();
        RelayQueue calls;
        PanelConfig config;
    } state_;
};

std::unique_ptr<test::MockServer> Relay::server_;

TEST_F(Relay, JoinsBaseAndPathWithoutTrailingSlashes) {
    struct Case {
        std::string suffix;
        std::string path;
        std::string reached;
    };
    const Case cases[] = {
        {"///", "/api/panels/settings", "/api/panels/settings"},
        {"/", "/api/panels/max-id", "/api/panels/max-id"},
        {"/k/", "/api/panels/max-id", "/k/api/panels/max-id"},
        {"/k", "/api/panels/max-id", "/k/api/panels/max-id"},
        {"", "/api/panels/panel-1/next?since=4", "/api/panels/panel-1/next?since=4"},
        {"/k/", "/api/panels/max-id?x=1", "/k/api/panels/max-id?x=1"},
    };
    for (const Case& c : cases) {
        state_.config.kolvane_url = server_->url() + c.suffix;
        ASSERT_TRUE(relay("GET", c.path).ok()) << c.suffix << c.path;
        EXPECT_EQ(last_request().at("path"), c.reached) << c.suffix << c.path;
    }
}

TEST_F(Relay, SendsTheTokenOnlyBelowTheConfiguredServer) {
    // Another server beside the configured one: what a hostile path aims at.
    test::MockServer other;
    const std::string elsewhere = other.url().substr(std::string("http://").size());
    struct Case {
        std::string name;
        std::string base_suffix;
        std::string path;
    };
    const Case cases[] = {
        {"the base read as user info", "", "@" + elsewhere + "/api/panels/max-id"},
        {"the base and a password as user info", "", ":x@" + elsewhere + "/steal"},
        {"a network-path reference", "", "//" + elsewhere + "/api/panels/max-id"},
        {"a host name run on from the base", "", elsewhere + "/api/panels/max-id"},
        {"no leading slash below a prefix", "/k", "x/y"},
        {"an empty path", "", ""},
    };
    for (const Case& c : cases) {
        state_.config.kolvane_url = server_->url() + c.base_suffix;
        const auto answer = relay("GET", c.path);
        ASSERT_FALSE(answer.ok()) << c.name;
        EXPECT_EQ(answer.error(), "builder error") << c.name;
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(other.requests().empty());
}

TEST(ServerPathUrl, KeepsTheJoinForPathsBelowTheServer) {
    const std::pair<std::string, std::string> kept[] = {
        {"http://h:8080///", "http://h:8080/api/panels/settings"},
        {"https://H.example/k/", "https://H.example/k/api/panels/settings"},
        {"http://h:80", "http://h:80/api/panels/settings"},
    };
    for (const auto& [base, url] : kept)
        EXPECT_EQ(server_path_url(base, "/api/panels/settings"), url) << base;
    EXPECT_EQ(server_path_url("http://h/k", "/a b?c=d&e"), "http://h/k/a b?c=d&e");
    // A base with no host of its own: the path would name one.
    EXPECT_EQ(server_path_url("http:", "/evil.example/y"), std::nullopt);
    EXPECT_EQ(server_path_url("", "/api/panels/settings"), std::nullopt);
}

TEST_F(Relay, ACallThatCannotStartAnswersAndGivesBackItsTurn) {
    RelayQueue one_at_a_time(1);
    std::vector<Result<std::string>> answers;
    const auto call = [&] {
        api_request(one_at_a_time, *state_.client, state_.config, "GET", "/api/panels/max-id",
                    std::nullopt,
                    [&](Result<std::string> answer) { answers.push_back(std::move(answer)); });
    };
    test::fail_next_curl_easy_inits(1);
    call();
    call();
    ASSERT_TRUE(test::run_until([&] { return answers.size() == 2; }));
    ASSERT_FALSE(answers[0].ok());
    EXPECT_EQ(answers[0].error(), "error sending request for url (" + server_->url() +
                                      "/api/panels/max-id): out of memory");
    EXPECT_TRUE(answers[1].ok());
    EXPECT_EQ(one_at_a_time.running(), 0U);
    EXPECT_EQ(server_->requests().size(), 1U);
}

TEST_F(Relay, MapsMethodsAfterUpperCasing) {
    const std::pair<std::string, std::string> cases[] = {
        {"post", "POST"}, {"Get", "GET"},       {"GET", "GET"},
        {"PATCH", "GET"}, {"delete", "DELETE"}, {"put", "PUT"},
        {"", "GET"},      {"HEAD", "GET"},      {"po\xC5\xBFt", "POST"},  // long s upper-cases to S
        {"pos", "GET"},
    };
    for (const auto& [given, sent] : cases) {
        ASSERT_TRUE(relay(given, "/api/panels/register").ok()) << given;
        EXPECT_EQ(last_request().at("method"), sent) << given;
    }
}

TEST_F(Relay, SendsBodyAsJsonWhateverTheMethod) {
    const std::string body = R"({"id":"panel-1","name":"Panel","info":"Kolvane-Panel-Linux-v1"})";
    for (const std::string method : {"POST", "GET", "DELETE"}) {
        ASSERT_TRUE(relay(method, "/api/panels/register", body).ok()) << method;
        const json request = last_request();
        EXPECT_EQ(request.at("method"), method);
        EXPECT_EQ(request.at("body"), body) << method;
        EXPECT_EQ(recorded_header(request, "Content-Type"), "application/json") << method;
    }

    ASSERT_TRUE(relay("POST", "/api/panels/register").ok());
    const json request = last_request();
    EXPECT_EQ(request.at("body"), "");
    EXPECT_EQ(recorded_header(request, "Content-Type"), std::nullopt);
}

TEST_F(Relay, SendsTheTokenAndOnlyTheClientsDefaultHeaders) {
    ASSERT_TRUE(relay("GET", "/api/panels/max-id").ok());
    const json request = last_request();
    EXPECT_EQ(recorded_header(request, "Authorization"), "Bearer secret");
    EXPECT_EQ(recorded_header(request, "Accept"), "*/*");
    EXPECT_EQ(recorded_header(request, "User-Agent"), std::nullopt);
    EXPECT_EQ(recorded_header(request, "Accept-Encoding"), std::nullopt);

    state_.config.api_token = "";
    ASSERT_TRUE(relay("GET", "/api/panels/max-id").ok());
    EXPECT_EQ(recorded_header(last_request(), "Authorization"), "Bearer ");
}

TEST_F(Relay, ResolvesWithTheBodyWhateverTheStatus) {
    server_->configure({{"routes",
                         {{"/a", {{"status", 404}, {"body", "<html>Not Found</html>"}}},
                          {"/b", {{"status", 204}}},
                          {"/c", {{"status", 500}, {"body", R"({"error":"db"})"}}},
                          // "ok" ED A0 80 (a surrogate) "-" E2 82 (cut short) "-" FF "!"
                          {"/d", {{"body_hex", "6f6beda0802de2822dff21"}}},
                          // "é" then F0 9F 98, cut short by the end of the body
                          {"/e", {{"body_hex", "c3a9f09f98"}}}}}});
    EXPECT_EQ(relay("GET", "/a").value(), "<html>Not Found</html>");
    EXPECT_EQ(relay("GET", "/b").value(), "");
    EXPECT_EQ(relay("GET", "/c").value(), R"({"error":"db"})");
    EXPECT_EQ(relay("GET", "/d").value(),
              "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD-\xEF\xBF\xBD!");
    EXPECT_EQ(relay("GET", "/e").value(), "\xC3\xA9\xEF\xBF\xBD");
}

TEST_F(Relay, UnbuildableRequestsFailWithoutSendingAnything) {
    struct Case {
        std::string url;
        std::string token;
    };
    const Case cases[] = {
        {"", "secret"},    {"127.0.0.1:1", "secret"},    {"ftp://127.0.0.1", "secret"},
        {"///", "secret"}, {server_->url(), "sec\nret"}, {server_->url(), "sec\rret"},
    };
    for (const Case& c : cases) {
        state_.config.kolvane_url = c.url;
        state_.config.api_token = c.token;
        const auto answer = relay("GET", "/api/panels/max-id");
        ASSERT_FALSE(answer.ok()) << c.url;
        EXPECT_EQ(answer.error(), "builder error") << c.url;
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Relay, UnreachableServerFailsWithTheRequestUrl) {
    // A port that was free a moment ago: nothing listens there.
    const UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    state_.config.kolvane_url = url + "/";
    const auto answer = relay("GET", "/api/panels/max-id");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "error sending request for url (" + url +
                                  "/api/panels/max-id): the connection was refused");
}

// A loopback port that completes connections and never answers; each
// connection is taken (and held) by `accept_pending`.
class SilentServer {
  public:
    SilentServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_.get(), 64), 0);
        EXPECT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    const std::string& url() const { return url_; }
    std::size_t accept_pending() {
        for (int fd = accept(listener_.get(), nullptr, nullptr); fd >= 0;
             fd = accept(listener_.get(), nullptr, nullptr))
            held_.emplace_back(fd);
        return held_.size() + closed_;
    }
    std::size_t open_connections() const { return held_.size(); }
    // Ends every held connection without an answer: each of their calls fails.
    void close_all() {
        closed_ += held_.size();
        held_.clear();
    }

  private:
    UniqueFd listener_;
    std::string url_;
    std::vector<UniqueFd> held_;
    std::size_t closed_ = 0;
};

TEST(RelayQueueOrder, RunsAtMostTheLimitAndTheRestInArrivalOrder) {
    RelayQueue queue(2);
    std::vector<int> started;
    std::vector<RelayQueue::Finished> to_finish;
    for (int call = 0; call < 5; ++call) {
        queue.run([&, call](RelayQueue::Finished finished) {
            started.push_back(call);
            to_finish.push_back(std::move(finished));
        });
    }
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    EXPECT_EQ(queue.waiting(), 3u);
    // A second call of the same Finished frees no second place.
    to_finish[1]();
    to_finish[1]();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue.running(), 2u);
    to_finish[0]();
    to_finish[2]();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
    to_finish[3]();
    to_finish[4]();
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST_F(Relay, ABurstOfCallsOpensNoMoreThanTheLimitOfConnections) {
    SilentServer server;
    state_.config.kolvane_url = server.url();
    constexpr std::size_t kCalls = 20;
    std::vector<Result<std::string>> answers;
    for (std::size_t call = 0; call < kCalls; ++call) {
        api_request(state_.calls, *state_.client, state_.config, "GET",
                    "/api/panels/p/next?since=" + std::to_string(call), std::nullopt,
                    [&](Result<std::string> answer) { answers.push_back(std::move(answer)); });
    }
    // Each round: the next calls connect, no more than the limit, and fail
    // when the server hangs up; only then do the waiting ones go.
    std::size_t answered = 0;
    while (answered < kCalls) {
        const std::size_t expected = std::min(kMaxRelayCallsAtOnce, kCalls - answered);
        ASSERT_TRUE(test::run_until([&] {
            server.accept_pending();
            return server.open_connections() == expected;
        })) << "after "
            << answered << " answers";
        test::run_for(std::chrono::milliseconds(100));
        server.accept_pending();
        ASSERT_EQ(server.open_connections(), expected) << "after " << answered << " answers";
        server.close_all();
        answered += expected;
        ASSERT_TRUE(test::run_until([&] { return answers.size() == answered; }));
    }
    EXPECT_EQ(server.accept_pending(), kCalls);
    for (const auto& answer : answers)
        EXPECT_FALSE(answer.ok());
}

TEST_F(Relay, FailuresSayWhyAfterKindAndUrl) {
    const test::FailurePeers peers;
    state_.client = std::make_shared<HttpClient>(nullptr, peers.ca_file());
    for (const test::FailureCase& c : peers.cases()) {
        const test::HttpsProxyFor proxy(c.proxy);
        state_.config.kolvane_url = c.base_url;
        const auto answer = relay("GET", "/api/panels/max-id");
        ASSERT_FALSE(answer.ok()) << c.name;
        EXPECT_EQ(answer.error(), "error sending request for url (" + c.base_url +
                                      "/api/panels/max-id): " + c.cause)
            << c.name;
    }
    // The expired and other-host peers' authority is trusted: a good
    // certificate from it passes, so each failure above is its own.
    state_.config.kolvane_url = peers.url("https", "valid");
    const auto good = relay("GET", "/api/panels/max-id");
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good.value(), "ok");
}

TEST_F(Relay, ErrorTextsNeverQuoteATokenFromTheUrl) {
    const std::string url = server_->url();
    state_.config.kolvane_url = "http://user:tok3n@" + url.substr(url.find("://") + 3);
    server_->configure({{"events", {{"then", "drop"}}}});
    const auto answer = relay("GET", "/api/panels/panel-1/events?key=tok3n");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().find("tok3n"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("***@"), std::string::npos) << answer.error();
}

TEST_F(Relay, BrokenBodyFailsAsDecodingError) {
    server_->configure({{"events", {{"then", "drop"}}}});
    const auto answer = relay("GET", "/api/panels/panel-1/events");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "error decoding response body for url (" + server_->url() +
                                  "/api/panels/panel-1/events): the connection closed before "
                                  "the answer was complete");
}

TEST_F(Relay, FollowsTenRedirectsButNotEleven) {
    // max-id -> /hop/0 -> ... -> /hop/N: N + 1 redirects when /hop/N answers.
    server_->configure(
        {{"routes", {{"/api/panels/max-id", {{"redirect", "/hop/0"}}}}}, {"hop_limit", 9}});
    EXPECT_EQ(relay("GET", "/api/panels/max-id").value(), R"({"hops":9})");
    for (const json& request : server_->requests("/hop/")) {
        EXPECT_EQ(recorded_header(request, "Authorization"), "Bearer secret");
    }

    server_->configure({{"hop_limit", 10}});
    const auto answer = relay("GET", "/api/panels/max-id");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "error following redirect for url (" + server_->url() + "/api/panels/max-id)");
}

TEST_F(Relay, RedirectToAnotherHostOrPortDropsTheToken) {
    const test::MockServer other;
    const std::string other_port = "http://127.0.0.1:" + other.port() + "/api/panels/max-id";
    const std::string other_host = "http://localhost:" + server_->port() + "/api/panels/settings";
    server_->configure(
        {{"routes",
          {{"/to-port", {{"redirect", other_port}}}, {"/to-host", {{"redirect", other_host}}}}}});

    EXPECT_TRUE(relay("POST", "/to-port").ok());
    const json reached = other.requests();
    ASSERT_EQ(reached.size(), 1U);
    EXPECT_EQ(recorded_header(reached.at(0), "Authorization"), std::nullopt);

    EXPECT_TRUE(relay("GET", "/to-host").ok());
    const json settings = server_->requests("/api/panels/settings");
    ASSERT_EQ(settings.size(), 1U);
    EXPECT_EQ(recorded_header(settings.at(0), "Authorization"), std::nullopt);
    EXPECT_EQ(recorded_header(server_->requests("/to-host").at(0), "Authorization"),
              "Bearer secret");
}

TEST_F(Relay, RefusesAnAnswerAboveTheCap) {
    const std::string full(kMaxAnswerBytes, 'a');
    server_->configure(
        {{"routes", {{"/full", {{"body", full}}}, {"/over", {{"body", full + "b"}}}}}});
    const auto at_cap = relay("GET", "/full");
    ASSERT_TRUE(at_cap.ok());
    EXPECT_EQ(at_cap.value().size(), kMaxAnswerBytes);

    const auto over = relay("GET", "/over");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(),
              "answer too large: more than 16 MiB for url (" + server_->url() + "/over)");

    const std::string url = server_->url();
    state_.config.kolvane_url = "http://user:tok3n@" + url.substr(url.find("://") + 3);
    const auto with_token = relay("GET", "/over?key=tok3n");
    ASSERT_FALSE(with_token.ok());
    EXPECT_EQ(with_token.error(), "answer too large: more than 16 MiB for url (http://***@" +
                                      url.substr(url.find("://") + 3) + "/over?***)");
}

// curl leaves upper-case HTTP_PROXY alone (a web server would set it from a
// request header); a desktop program has no such reason.
TEST_F(Relay, UpperCaseHttpProxyServesPlainHttpUnlessExcluded) {
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        const char* value = g_getenv(name);
        saved.push_back(
            {name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
        g_unsetenv(name);
    }
    struct Case {
        const char* no_proxy;
        bool through_proxy;
    };
    const Case cases[] = {{nullptr, true}, {"far.invalid", false}, {".invalid", false}};
    for (const Case& c : cases) {
        server_->reset();
        g_setenv("HTTP_PROXY", server_->url().c_str(), TRUE);
        if (c.no_proxy != nullptr)
            g_setenv("NO_PROXY", c.no_proxy, TRUE);
        state_.config.kolvane_url = "http://far.invalid";
        const auto answer = relay("GET", "/api/panels/max-id");
        EXPECT_EQ(answer.ok(), c.through_proxy) << (c.no_proxy ? c.no_proxy : "");
        EXPECT_EQ(server_->requests().size(), c.through_proxy ? 1U : 0U);
        if (c.through_proxy) {
            EXPECT_EQ(last_request().at("path"), "/api/panels/max-id");
            EXPECT_EQ(recorded_header(last_request(), "Host"), "far.invalid");
        }
        g_unsetenv("NO_PROXY");
    }
    for (const Saved& s : saved) {
        if (s.value) {
            g_setenv(s.name.c_str(), s.value->c_str(), TRUE);
        } else {
            g_unsetenv(s.name.c_str());
        }
    }
}

}  // namespace
}  // namespace kp

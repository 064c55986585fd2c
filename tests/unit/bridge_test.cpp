#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "recording_sink.h"
#include "temp_dir.h"

namespace kp {
namespace {

using nlohmann::json;

class Bridge : public testing::Test {
  protected:
    void SetUp() override {
        const char* saved = g_getenv("XDG_CONFIG_HOME");
        saved_xdg_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
        g_setenv("XDG_CONFIG_HOME", dir_.path().c_str(), TRUE);
    }
    void TearDown() override {
        if (saved_xdg_) {
            g_setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Commands that answer at once; the relay's answers are tested with its own fixture.
    Result<Answer> call(const std::string& name, const json& args = json::object()) {
        std::optional<Result<Answer>> answer;
        int answers = 0;
        dispatch_command(*state_, app_, name, args, [&](Result<Answer> result) {
            ++answers;
            answer = std::move(result);
        });
        EXPECT_EQ(answers, 1) << name;
        return answer.value_or(Error{"no answer"});
    }

    test::TempDir dir_;
    std::optional<std::string> saved_xdg_;
    test::RecordingSink app_;
    std::shared_ptr<Backend> state_ = std::make_shared<Backend>();
};

TEST_F(Bridge, UnknownNamesAreNotFound) {
    for (std::string name :
         {"Get_config", "GET_CONFIG", "get_configs", "get_confi", "", "startSse", "Announce"}) {
        auto answer = call(name);
        ASSERT_FALSE(answer.ok()) << name;
        EXPECT_EQ(answer.error(), "Command " + name + " not found");
    }
}

TEST_F(Bridge, GetConfigAnswersTheFiveMembersInFieldOrder) {
    auto answer = call("get_config", nullptr);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(
        answer.value().dump(),
        R"({"kolvane_url":"","api_token":"","panel_id":"panel-1","panel_name":"Panel","default_mode":"feed"})");
}

TEST_F(Bridge, SaveConfigWritesTheFileThenTheLiveRecord) {
    json config = {{"kolvane_url", "http://h"}, {"api_token", "t"}, {"extra", 1}};
    auto answer = call("save_config", {{"config", config}, {"ignored", true}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer.value().is_null());
    EXPECT_EQ(state_->config.kolvane_url, "http://h");
    EXPECT_EQ(state_->config.panel_id, "panel-1");
    EXPECT_EQ(load_config_from(dir_ / "com.kolvane.panel"), state_->config);
}

TEST_F(Bridge, SaveConfigRejectionsLeaveEverythingAsItWas) {
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {json::object(),
         "invalid args `config` for command `save_config`: command save_config "
         "missing required key config"},
        {{{"config", {{"panel_name", nullptr}}}},
         "invalid args `config` for command `save_config`: invalid type: null, expected a string "
         "for field `panel_name`"},
        {{{"config", "text"}},
         "invalid args `config` for command `save_config`: invalid type: string, expected a "
         "config object"},
    };
    for (const Case& c : cases) {
        auto answer = call("save_config", c.args);
        ASSERT_FALSE(answer.ok()) << c.args;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "com.kolvane.panel"));
    EXPECT_EQ(state_->config, PanelConfig{});
}

TEST_F(Bridge, AnUnreadableFileIsAnsweredAfterTheFiveMembersUntilASave) {
    const std::string folder = dir_ / "com.kolvane.panel";
    test::write_text(folder + "/config.json", "{\"kolvane_url\": \"u\",}");
    LoadedConfig loaded = load_config();
    ASSERT_TRUE(loaded.problem);
    state_->config_problem = loaded.problem;

    auto answer = call("get_config");
    ASSERT_TRUE(answer.ok());
    const Answer expected = {{"path", folder + "/config.json"},
                             {"reason", loaded.problem->reason},
                             {"kept_as", folder + "/config.json.damaged"}};
    EXPECT_EQ(answer.value()["unreadable_config"], expected);
    std::vector<std::string> names;
    for (const auto& item : answer.value().items())
        names.push_back(item.key());
    EXPECT_EQ(names, (std::vector<std::string>{"kolvane_url", "api_token", "panel_id", "panel_name",
                                               "default_mode", "unreadable_config"}));

    ASSERT_TRUE(call("save_config", {{"config", {{"kolvane_url", "http://h"}}}}).ok());
    EXPECT_EQ(test::read_text(folder + "/config.json.damaged"), "{\"kolvane_url\": \"u\",}");
    EXPECT_FALSE(call("get_config").value().contains("unreadable_config"));
}

TEST_F(Bridge, RefusedSaveKeepsTheLiveRecord) {
    test::write_text(dir_ / "file", "x");
    g_setenv("XDG_CONFIG_HOME", (dir_ / "file").c_str(), TRUE);
    auto answer = call("save_config", {{"config", {{"kolvane_url", "http://new"}}}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
    EXPECT_EQ(state_->config.kolvane_url, "");
}

TEST(ApiRequestArgs, ProducedInOrderWithOptionalBody) {
    struct Case {
        json args;
        std::string error;  // empty: accepted
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {{{"method", "GET"}},
         "invalid args `path` for command `api_request`: command api_request "
         "missing required key path",
         std::nullopt},
        {{{"path", "/p"}},
         "invalid args `method` for command `api_request`: command api_request "
         "missing required key method",
         std::nullopt},
        {{{"method", 5}, {"path", "/p"}},
         "invalid args `method` for command `api_request`: invalid type: integer `5`, expected a "
         "string",
         std::nullopt},
        {{{"method", "GET"}, {"path", "/p"}, {"body", json::array()}},
         "invalid args `body` for command `api_request`: invalid type: sequence, expected a string",
         std::nullopt},
        {{{"method", "GET"}, {"path", "/p"}}, "", std::nullopt},
        {{{"method", "GET"}, {"path", "/p"}, {"body", nullptr}}, "", std::nullopt},
        {{{"method", "POST"}, {"path", "/p"}, {"body", ""}, {"extra", 1}}, "", ""},
    };
    for (const Case& c : cases) {
        auto produced = api_request_args(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(produced.ok()) << c.args;
            EXPECT_EQ(produced.error(), c.error);
            continue;
        }
        ASSERT_TRUE(produced.ok()) << produced.error();
        EXPECT_EQ(produced.value().path, "/p");
        EXPECT_EQ(produced.value().body, c.body) << c.args;
    }
}

TEST_F(Bridge, ServiceCallsAreRefusedAndNotificationPermissionIsGranted) {
    EXPECT_FALSE(
        call("plugin:notification|remove_active", {{"notifications", json::array()}}).ok());
    auto granted = call("request_notification_permission");
    ASSERT_TRUE(granted.ok());
    EXPECT_EQ(granted.value(), Answer(true));
}

// The page's words for the screen reader reach the window unchanged; a call the
// bridge rejects says nothing.
TEST_F(Bridge, AnnounceHandsTheTextOnOrRejectsItsArguments) {
    struct Case {
        json args;
        std::string outcome;  // what the window was handed, or the rejection text
    };
    const Case cases[] = {
        {{{"text", "Warning: Disk almost full"}}, "announce Warning: Disk almost full"},
        {{{"text", "Critical: Down"}, {"notified", true}, {"extra", 1}},
         "announce Critical: Down (notified)"},
        {{{"text", "Connected"}, {"notified", nullptr}}, "announce Connected"},
        {json::object(),
         "invalid args `text` for command `announce`: command announce missing required key text"},
        {{{"text", 5}},
         "invalid args `text` for command `announce`: invalid type: integer `5`, expected a "
         "string"},
        {{{"text", "x"}, {"notified", "yes"}},
         "invalid args `notified` for command `announce`: invalid type: string \"yes\", expected "
         "a boolean"},
    };
    for (const Case& c : cases) {
        app_.calls.clear();
        auto answer = call("announce", c.args);
        if (answer.ok()) {
            EXPECT_TRUE(answer.value().is_null());
            EXPECT_EQ(app_.calls, std::vector<std::string>{c.outcome}) << c.args;
        } else {
            EXPECT_EQ(answer.error(), c.outcome) << c.args;
            EXPECT_TRUE(app_.calls.empty()) << c.args;
        }
    }
}

TEST_F(Bridge, NotificationServerTellsWhatTheSinkKnows) {
    EXPECT_EQ(call("notification_server").value().dump(),
              R"({"present":false,"name":"","keeps":0})");
    app_.server = {true, "gnome-shell", 3};
    EXPECT_EQ(call("notification_server", {{"ignored", 1}}).value().dump(),
              R"({"present":true,"name":"gnome-shell","keeps":3})");
}

TEST(EventNames, LettersDigitsAndFourMarks) {
    for (const char* name : {"sse-event", "a/b:c_d", "\u00e9v\u00e9nement", "x1"}) {
        EXPECT_TRUE(is_valid_event_name(name)) << name;
    }
    for (const char* name : {"", "sse event", "a.b", "a\"b", "\xff"}) {
        EXPECT_FALSE(is_valid_event_name(name)) << name;
    }
}

}  // namespace
}  // namespace kp

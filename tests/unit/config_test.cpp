#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "temp_dir.h"

namespace kp {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

PanelConfig with_url(std::string url) {
    PanelConfig config;
    config.kolvane_url = std::move(url);
    return config;
}

struct FileCase {
    const char* name;
    std::string text;
    PanelConfig expected;
};

class LoadConfig : public testing::TestWithParam<FileCase> {};

TEST_P(LoadConfig, GivesTheRecordTheRulesDemand) {
    TempDir dir;
    write_text(dir / "config.json", GetParam().text);
    EXPECT_EQ(load_config_from(dir.path()), GetParam().expected);
    EXPECT_EQ(read_text(dir / "config.json"), GetParam().text) << "loading never rewrites the file";
}

PanelConfig full_record() {
    return PanelConfig{"https://k.example/base", "tok \"q\" \\", "", "Caf\u00e9 \u00fc", "alert"};
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfig,
    testing::Values(
        FileCase{"OnlyUrl", R"({"kolvane_url":"http://h:1"})", with_url("http://h:1")},
        FileCase{"EmptyPanelIdStaysEmpty", R"({"panel_id":""})",
                 PanelConfig{"", "", "", "Panel", "feed"}},
        FileCase{"ExtraMemberIgnored", R"({"kolvane_url":"u","extra":{"a":[1,null]}})",
                 with_url("u")},
        FileCase{"NullField", R"({"kolvane_url":"u","panel_name":null})", PanelConfig{}},
        FileCase{"NumberField", R"({"kolvane_url":"u","api_token":5})", PanelConfig{}},
        FileCase{"ObjectField", R"({"kolvane_url":"u","default_mode":{}})", PanelConfig{}},
        FileCase{"DuplicateField", R"({"kolvane_url":"u","kolvane_url":"v"})", PanelConfig{}},
        FileCase{"TrailingText", R"({"kolvane_url":"u"} x)", PanelConfig{}},
        FileCase{"TrailingWhiteSpace", "{\"kolvane_url\":\"u\"} \t\r\n", with_url("u")},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"kolvane_url\":\"u\"}", PanelConfig{}},
        FileCase{"NotAnObject", R"(["u"])", PanelConfig{}},
        FileCase{"NotJson", "kolvane_url=u", PanelConfig{}},
        FileCase{"InvalidUtf8", "{\"kolvane_url\":\"\xff\"}", PanelConfig{}},
        FileCase{"WrongCaseName", R"({"Kolvane_URL":"u","PANEL_ID":"x"})", PanelConfig{}},
        FileCase{"OtherLayoutAndEscaping",
                 "{ \"default_mode\" : \"alert\",\n\t\"panel_name\": \"Caf\\u00e9 \\u00FC\",\n"
                 "\"api_token\":\"tok \\\"q\\\" \\\\\", \"panel_id\":\"\",\n"
                 "\"kolvane_url\":\"https:\\/\\/k.example\\/base\"}",
                 full_record()}),
    [](const testing::TestParamInfo<FileCase>& param) { return param.param.name; });

TEST(LoadConfig, MissingFileOrDirectoryGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(load_config_from(dir / "absent"), PanelConfig{});
    EXPECT_EQ(load_config_from(std::nullopt), PanelConfig{});
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // A first start: nothing to report.
    EXPECT_FALSE(read_config_from(dir / "absent").problem);
    write_text(dir / "not-a-folder", "x");
    EXPECT_FALSE(read_config_from(dir / "not-a-folder").problem);
}

// A trailing comma in a file that held a whole configuration: the mistake of
// a hand edit.
const std::string kDamaged =
    "{\n  \"kolvane_url\": \"https://k.example\",\n  \"api_token\": \"secret\",\n"
    "  \"panel_id\": \"lobby\",\n  \"panel_name\": \"Lobby\",\n  \"default_mode\": \"alert\",\n}";

TEST(LoadConfig, AnUnusableFileIsNamedWithTheReadersMessage) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;  // empty: the reader's own message for the text
    };
    const Case cases[] = {
        {"a trailing comma", kDamaged, ""},
        {"a field that is not text", R"({"kolvane_url":"u","api_token":5})", ""},
        {"not UTF-8", "{\"kolvane_url\":\"\xff\"}", "the text is not UTF-8 (byte 17)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_text(dir / "config.json", c.text);
        const LoadedConfig loaded = read_config_from(dir.path());
        EXPECT_EQ(loaded.config, PanelConfig{}) << c.name;
        ASSERT_TRUE(loaded.problem) << c.name;
        const std::string reason = c.reason.empty() ? parse_config(c.text).error() : c.reason;
        EXPECT_EQ(*loaded.problem,
                  (ConfigProblem{dir / "config.json", reason, dir / "config.json.damaged"}))
            << c.name;
        EXPECT_EQ(read_text(dir / "config.json"), c.text) << c.name;
    }
    TempDir folder;
    std::filesystem::create_directories(folder / "config.json");
    const LoadedConfig unreadable = read_config_from(folder.path());
    ASSERT_TRUE(unreadable.problem);
    EXPECT_EQ(unreadable.problem->reason, "Is a directory (os error 21)");
}

TEST(LoadConfig, AGoodFileHasNoProblem) {
    TempDir dir;
    write_text(dir / "config.json", write_config(full_record()));
    const LoadedConfig loaded = read_config_from(dir.path());
    EXPECT_EQ(loaded.config, full_record());
    EXPECT_FALSE(loaded.problem);
}

TEST(WriteConfig, DefaultRecordIsTheSevenLineLayout) {
    EXPECT_EQ(write_config(PanelConfig{}),
              "{\n"
              "  \"kolvane_url\": \"\",\n"
              "  \"api_token\": \"\",\n"
              "  \"panel_id\": \"panel-1\",\n"
              "  \"panel_name\": \"Panel\",\n"
              "  \"default_mode\": \"feed\"\n"
              "}");
}

TEST(WriteConfig, EscapesOnlyWhatJsonRequires) {
    PanelConfig config{"a\"b\\c/d", std::string("\b\t\n\f\r\x01\x1f", 7), "\x7f",
                       "Stra\u00dfe \u65e5\u672c", "x"};
    std::string text = write_config(config);
    EXPECT_NE(text.find(R"("kolvane_url": "a\"b\\c/d")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("api_token": "\b\t\n\f\r\u0001\u001f")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"panel_id\": \"\x7f\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"panel_name\": \"Stra\u00dfe \u65e5\u672c\""), std::string::npos) << text;
    auto reread = parse_config(text);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ(reread.value(), config);
}

TEST(SaveConfig, CreatesMissingDirectoriesAndWritesPrivately) {
    TempDir dir;
    std::string target = dir / "a/b/com.kolvane.panel";
    ASSERT_TRUE(save_config_to(target, full_record()).ok());
    EXPECT_EQ(read_text(target + "/config.json"), write_config(full_record()));
    EXPECT_EQ(load_config_from(target), full_record());
    struct stat info {};
    ASSERT_EQ(stat((target + "/config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Other users may not even list the folder, whatever the umask allows.
    const mode_t saved_umask = umask(0);
    std::string other = dir / "c/com.kolvane.panel";
    ASSERT_TRUE(save_config_to(other, full_record()).ok());
    umask(saved_umask);
    for (const std::string& made : {dir / "a/b", target, other}) {
        ASSERT_EQ(stat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
}

TEST(SaveConfig, NarrowsAWiderExistingFileAndDropsExtraMembers) {
    TempDir dir;
    write_text(dir / "config.json", R"({"kolvane_url":"u","extra":1})");
    ASSERT_EQ(chmod((dir / "config.json").c_str(), 0644), 0);
    ASSERT_TRUE(save_config_to(dir.path(), load_config_from(dir.path())).ok());
    struct stat info {};
    ASSERT_EQ(stat((dir / "config.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(dir / "config.json").find("extra"), std::string::npos);
}

TEST(SaveConfig, RefusalReportsTheSystemTextAndKeepsTheOldFile) {
    TempDir dir;
    write_text(dir / "blocker", "not a directory");
    auto refused = save_config_to(dir / "blocker/com.kolvane.panel", PanelConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

TEST(SaveConfig, FailedReplacementLeavesNoTemporaryFileBehind) {
    // Tests run as root, where permission bits stop nothing: a directory in the
    // file's place makes the final rename fail instead.
    TempDir dir;
    write_text(dir / "config.json/keep", "old");
    auto refused = save_config_to(dir.path(), PanelConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_text(dir / "config.json/keep"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(SaveConfig, WritesThroughALinkToItsTarget) {
    TempDir dir;
    const std::string kept = dir / "dotfiles/panel.json";
    write_text(kept, R"({"kolvane_url":"old"})");
    const std::string config_dir = dir / "com.kolvane.panel";
    std::filesystem::create_directories(config_dir);
    // Relative, as dotfile managers make them.
    std::filesystem::create_symlink("../dotfiles/panel.json", config_dir + "/config.json");

    ASSERT_TRUE(save_config_to(config_dir, with_url("new")).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(config_dir + "/config.json"));
    EXPECT_EQ(read_text(kept), write_config(with_url("new")));
    EXPECT_EQ(load_config_from(config_dir), with_url("new"));
    struct stat info {};
    ASSERT_EQ(stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const std::string& folder : {config_dir, dir / "dotfiles"}) {
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator()),
                  1)
            << folder;
    }
}

TEST(SaveConfig, LinkLoopIsRefused) {
    TempDir dir;
    std::filesystem::create_symlink("config.json", dir / "config.json");
    auto refused = save_config_to(dir.path(), PanelConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.json"));
}

TEST(SaveConfig, RemovesTemporaryFilesAnEarlierCrashLeft) {
    TempDir dir;
    // Left between write and rename: each holds a token.
    write_text(dir / ".config.json.Ab12Cd", "{\"api_token\":\"secret\"}");
    write_text(dir / ".config.json.zzzzzz", "{\"api_token\":\"secret\"}");
    // Not of that pattern: another program's.
    write_text(dir / ".config.json.keep-me", "x");
    write_text(dir / "notes.txt", "x");
    ASSERT_TRUE(save_config_to(dir.path(), PanelConfig{}).ok());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{".config.json.keep-me", "config.json", "notes.txt"}));
}

TEST(SaveConfig, KeepsTheBytesOfAnUnusableFileBesideItFirst) {
    TempDir dir;
    const std::string bytes = kDamaged + std::string("\xff\n");
    write_text(dir / "config.json", bytes);
    ASSERT_EQ(chmod((dir / "config.json").c_str(), 0644), 0);
    write_text(dir / "config.json.damaged", "an older copy");
    ASSERT_TRUE(save_config_to(dir.path(), with_url("new")).ok());
    EXPECT_EQ(read_text(dir / "config.json"), write_config(with_url("new")));
    EXPECT_EQ(read_text(dir / "config.json.damaged"), bytes);
    // It holds the token as much as the file did.
    struct stat info {};
    ASSERT_EQ(stat((dir / "config.json.damaged").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.damaged"}));

    // A save over the now good file keeps nothing more and leaves the copy alone.
    ASSERT_TRUE(save_config_to(dir.path(), with_url("newer")).ok());
    EXPECT_EQ(read_text(dir / "config.json.damaged"), bytes);
}

TEST(SaveConfig, OverAGoodFileOrNoneKeepsNoCopy) {
    TempDir dir;
    ASSERT_TRUE(save_config_to(dir.path(), with_url("first")).ok());
    ASSERT_TRUE(save_config_to(dir.path(), with_url("second")).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.damaged"));
}

TEST(SaveConfig, WithoutADirectoryIsUnknownPath) {
    auto refused = save_config_to(std::nullopt, PanelConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "unknown path");
}

TEST(ConfigDir, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    const char* saved = g_getenv("XDG_CONFIG_HOME");
    std::string restore = saved != nullptr ? saved : "";
    g_setenv("XDG_CONFIG_HOME", "/tmp/xdg-test/", TRUE);
    EXPECT_EQ(config_dir(), "/tmp/xdg-test/com.kolvane.panel");
    g_setenv("XDG_CONFIG_HOME", "relative/dir", TRUE);
    EXPECT_EQ(config_dir(), std::string(g_get_home_dir()) + "/.config/com.kolvane.panel");
    if (saved != nullptr) {
        g_setenv("XDG_CONFIG_HOME", restore.c_str(), TRUE);
    } else {
        g_unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace kp

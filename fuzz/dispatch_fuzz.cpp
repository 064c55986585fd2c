// The page's commands with any name and any JSON arguments: each command answers
// at most once, and at once unless it waits for the network; nothing crashes.
// The first line of the input is the name, the rest the arguments.

#include <glib.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../tests/unit/recording_sink.h"
#include "bridge/bridge.h"
#include "fuzz_input.h"
#include "http/http_client.h"

namespace {

// Saves land in a private folder, never in the user's configuration; it goes
// with the process (libFuzzer ends by exit(), which runs this destructor).
class PrivateConfigHome {
  public:
    PrivateConfigHome() {
        char* made = g_dir_make_tmp("kp-fuzz-XXXXXX", nullptr);
        path_ = made != nullptr ? made : "/nonexistent";
        g_free(made);
        g_setenv("XDG_CONFIG_HOME", path_.c_str(), TRUE);
    }
    ~PrivateConfigHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateConfigHome(const PrivateConfigHome&) = delete;
    PrivateConfigHome& operator=(const PrivateConfigHome&) = delete;

  private:
    std::string path_;
};

void private_config_home() {
    static const PrivateConfigHome home;
}

void drain_loop() {
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    private_config_home();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = text.find('\n');
    const std::string name(text.substr(0, line_end));
    const std::string_view args_text =
        line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    const nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);

    kp::test::RecordingSink sink;
    auto client = kp::make_http_client();
    kp::fuzz::check(client.ok(), "the HTTP client starts");
    // A closed port on loopback: the relay and the stream fail at once, and
    // nothing leaves the machine whatever a save put into the record.
    kp::Backend backend{
        .client = client.value(),
        .config = kp::PanelConfig{.kolvane_url = "http://127.0.0.1:9", .api_token = "token"}};
    int answers = 0;
    kp::dispatch_command(backend, sink, name, args,
                         [&](const kp::Result<kp::Answer>&) { ++answers; });
    if (name != "api_request")
        kp::fuzz::check(answers == 1, "a command that needs no network answers at once");
    drain_loop();
    kp::fuzz::check(answers <= 1, "a command answers at most once");
    backend.stream_task.reset();
    drain_loop();
    return 0;
}

// Any text: the reader answers without crashing, and whatever it accepts is
// written and read back unchanged. Any record: a saved record reads back equal.

#include "config/config.h"
#include "core/utf8_decoder.h"
#include "fuzz_input.h"

namespace {

// The page hands over JSON strings, so a saved field is always valid UTF-8.
std::string as_text(std::string_view bytes) {
    kp::Utf8StreamDecoder decoder;
    std::string text;
    decoder.decode(bytes, text);
    return text;
}

void check_round_trip(const kp::PanelConfig& config) {
    const std::string written = kp::write_config(config);
    const auto read_back = kp::parse_config(written);
    kp::fuzz::check(read_back.ok(), "a written record parses");
    kp::fuzz::check(read_back.value() == config, "a written record reads back equal");
    kp::fuzz::check(kp::write_config(read_back.value()) == written, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::fuzz::Input input(data, size);
    const std::string_view whole = input.rest();

    if (auto parsed = kp::parse_config(whole); parsed.ok())
        check_round_trip(parsed.value());

    kp::PanelConfig record;
    for (const kp::ConfigField& field : kp::kConfigFields)
        record.*field.member = as_text(input.field());
    check_round_trip(record);
    return 0;
}

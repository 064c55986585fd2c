#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kp {

std::string default_panel_id();
std::string default_panel_name();
std::string default_mode();

struct PanelConfig {
    std::string kolvane_url;
    std::string api_token;
    std::string panel_id = default_panel_id();
    std::string panel_name = default_panel_name();
    std::string default_mode = kp::default_mode();

    bool operator==(const PanelConfig&) const = default;
};

// The record's fields in the file's order: the reader, the writer and the
// page's copy all go through this one list.
struct ConfigField {
    std::string_view name;
    std::string PanelConfig::*member;
};
inline constexpr std::array<ConfigField, 5> kConfigFields{{
    {"kolvane_url", &PanelConfig::kolvane_url},
    {"api_token", &PanelConfig::api_token},
    {"panel_id", &PanelConfig::panel_id},
    {"panel_name", &PanelConfig::panel_name},
    {"default_mode", &PanelConfig::default_mode},
}};

// Parses a record by the file's rules; the error names the first problem found.
Result<PanelConfig> parse_config(std::string_view text);

// The exact seven-line layout the file is written in.
std::string write_config(const PanelConfig& config);

// $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with the app identifier.
std::optional<std::string> config_dir();

// A config.json that is there but cannot be used: where, what the reader
// said, and where a save keeps its bytes.
struct ConfigProblem {
    std::string path;
    std::string reason;
    std::string kept_as;

    bool operator==(const ConfigProblem&) const = default;
};

// What the loader found: the record to start with and, when the file could
// not be used, why. A missing file is no problem: that is a first start.
struct LoadedConfig {
    PanelConfig config;
    std::optional<ConfigProblem> problem;
};

// Reads config.json from dir; any failure gives the default record.
LoadedConfig read_config_from(const std::optional<std::string>& dir);
PanelConfig load_config_from(const std::optional<std::string>& dir);
LoadedConfig load_config();

// Where the bytes of an unusable config.json are kept when a save replaces it.
std::string damaged_copy_path(const std::string& dir);

// Creates dir and replaces config.json atomically with mode 0600. A file there
// that the loader could not use is first kept at damaged_copy_path(dir).
Status save_config_to(const std::optional<std::string>& dir, const PanelConfig& config);

}  // namespace kp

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

// Reads config.json from dir; any failure gives the default record.
PanelConfig load_config_from(const std::optional<std::string>& dir);
PanelConfig load_config();

// Creates dir and replaces config.json atomically with mode 0600.
Status save_config_to(const std::optional<std::string>& dir, const PanelConfig& config);

}  // namespace kp

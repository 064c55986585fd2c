#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/app_info.h"
#include "core/os_error.h"
#include "core/owned.h"
#include "core/unique_fd.h"

namespace kp {

namespace {

using nlohmann::json;

constexpr std::string_view kFileName = "config.json";

std::string* field_of(PanelConfig& config, std::string_view name) {
    for (const ConfigField& field : kConfigFields) {
        if (field.name == name)
            return &(config.*field.member);
    }
    return nullptr;
}

// Walks the document as events so that a repeated field and a non-string
// field are caught; the tree parser would silently keep the last duplicate.
class ConfigReader : public json::json_sax_t {
  public:
    PanelConfig config;
    std::string problem;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("boolean"); }
    bool number_integer(number_integer_t) override { return scalar("integer"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool string(string_t& value) override {
        if (depth_ == 0)
            return fail("invalid type: string, expected a config object");
        if (depth_ == 1 && current_ != nullptr)
            *current_ = value;
        current_ = nullptr;
        return true;
    }
    bool start_object(std::size_t) override { return open("map"); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0)
            return fail("invalid type: sequence, expected a config object");
        return open("sequence");
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ != 1)
            return true;
        current_ = field_of(config, name);
        if (current_ != nullptr && !seen_.insert(name).second) {
            return fail("duplicate field `" + name + "`");
        }
        current_name_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        if (problem.empty())
            problem = ex.what();
        return false;
    }

  private:
    int depth_ = 0;
    std::string* current_ = nullptr;
    std::string current_name_;
    std::set<std::string, std::less<>> seen_;

    bool fail(std::string text) {
        problem = std::move(text);
        return false;
    }
    bool wrong_type(std::string_view kind) {
        return fail("invalid type: " + std::string(kind) + ", expected a string for field `" +
                    current_name_ + "`");
    }
    bool scalar(std::string_view kind) {
        if (depth_ == 0)
            return fail("invalid type: " + std::string(kind) + ", expected a config object");
        if (depth_ == 1 && current_ != nullptr)
            return wrong_type(kind);
        return true;
    }
    bool open(std::string_view kind) {
        if (depth_ == 1 && current_ != nullptr)
            return wrong_type(kind);
        current_ = nullptr;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

void escape_into(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
}

// The file's bytes, or the errno that kept them from being read.
struct FileBytes {
    std::optional<std::string> bytes;
    int error = 0;
};

FileBytes read_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {std::nullopt, errno};
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got == 0)
            return {std::move(text), 0};
        if (got > 0)
            text.append(buffer.data(), static_cast<std::size_t>(got));
        else if (errno != EINTR)
            return {std::nullopt, errno};
    }
}

// No file (or no folder for it) is a first start, not a damaged file.
bool is_missing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The record a file's bytes hold, or what keeps them from being one.
Result<PanelConfig> parse_file_text(const std::string& text) {
    const gchar* bad = nullptr;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &bad)) {
        return Error{"the text is not UTF-8 (byte " + std::to_string(bad - text.data() + 1) + ")"};
    }
    return parse_config(text);
}

Status make_dirs(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return Error{os_error_text(errno)};
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0)
        return Error{os_error_text(errno)};
    if (!S_ISDIR(info.st_mode))
        return Error{os_error_text(ENOTDIR)};
    return success();
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Error{os_error_text(errno)};
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return success();
}

// The file a path names once every symbolic link is followed, so that a save
// writes through a link (say, into a repository of dotfiles) instead of
// replacing the link with a plain file. A missing file is its own target.
Result<std::string> link_target(std::string path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows
    for (int hop = 0; hop < kMaxLinks; ++hop) {
        const GText target(g_file_read_link(path.c_str(), nullptr));
        if (!target)
            return path;
        if (g_path_is_absolute(target.get())) {
            path = target.get();
        } else {
            const GText dir(g_path_get_dirname(path.c_str()));
            path = std::string(dir.get()) + "/" + target.get();
        }
    }
    return Error{os_error_text(ELOOP)};
}

// Temporary files are ".<name>." followed by mkstemp's six characters.
std::string temp_prefix(const std::string& name) {
    return "." + name + ".";
}

// A crash between writing and renaming leaves a temporary file holding the
// token; the next save removes it.
void remove_stale_temps(const std::string& dir, const std::string& name) {
    const std::string prefix = temp_prefix(name);
    GDir* entries = g_dir_open(dir.c_str(), 0, nullptr);
    if (entries == nullptr)
        return;
    while (const gchar* entry = g_dir_read_name(entries)) {
        const std::string_view found(entry);
        if (found.size() == prefix.size() + 6 && found.starts_with(prefix))
            ::unlink((dir + "/" + entry).c_str());
    }
    g_dir_close(entries);
}

// A temporary file beside the target, renamed over it: a crash or a full disk
// mid-write leaves the old file whole instead of a damaged one that the loader
// would silently replace with defaults.
Status replace_file(const std::string& path, std::string_view text) {
    const GText dir(g_path_get_dirname(path.c_str()));
    const GText name(g_path_get_basename(path.c_str()));
    remove_stale_temps(dir.get(), name.get());
    std::string temp = std::string(dir.get()) + "/" + temp_prefix(name.get()) + "XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd)
        return Error{os_error_text(errno)};
    Status result = write_all(fd.get(), text);
    if (result && ::fchmod(fd.get(), 0600) != 0)
        result = Error{os_error_text(errno)};
    if (result && ::fsync(fd.get()) != 0)
        result = Error{os_error_text(errno)};
    if (result && ::close(fd.release()) != 0)
        result = Error{os_error_text(errno)};
    if (result && ::rename(temp.c_str(), path.c_str()) != 0)
        result = Error{os_error_text(errno)};
    if (!result)
        ::unlink(temp.c_str());
    return result;
}

// Bytes that cannot be read are kept by a second name for the same file.
Status link_aside(const std::string& path, const std::string& copy) {
    const GText dir(g_path_get_dirname(copy.c_str()));
    const GText name(g_path_get_basename(copy.c_str()));
    std::string temp = std::string(dir.get()) + "/" + temp_prefix(name.get()) + "XXXXXX";
    if (!UniqueFd(::mkstemp(temp.data())))
        return Error{os_error_text(errno)};
    ::unlink(temp.c_str());
    if (::link(path.c_str(), temp.c_str()) != 0)
        return Error{os_error_text(errno)};
    if (::rename(temp.c_str(), copy.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return Error{os_error_text(error)};
    }
    return success();
}

// New settings never destroy a file the loader could not use: its bytes go to
// `copy` first (replacing an older copy), each step atomic, so that at every
// moment the old bytes are in one of the two files.
Status keep_unusable(const std::string& path, const std::string& copy) {
    const FileBytes file = read_file(path);
    if (file.bytes)
        return parse_file_text(*file.bytes) ? success() : replace_file(copy, *file.bytes);
    struct stat info {};
    // A folder in the file's place cannot be replaced anyway; the save says so.
    if (is_missing(file.error) || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return success();
    return link_aside(path, copy);
}

}  // namespace

std::string default_panel_id() {
    return "panel-1";
}
std::string default_panel_name() {
    return "Panel";
}
std::string default_mode() {
    return "feed";
}

Result<PanelConfig> parse_config(std::string_view text) {
    // The JSON library skips a byte-order mark; the file format does not allow one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        return Error{"expected value at line 1 column 1"};
    ConfigReader reader;
    bool ok = json::sax_parse(text, &reader);
    if (!ok)
        return Error{reader.problem.empty() ? "invalid config" : reader.problem};
    return reader.config;
}

std::string write_config(const PanelConfig& config) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        out += "  \"";
        out += kConfigFields[i].name;
        out += "\": \"";
        escape_into(out, config.*kConfigFields[i].member);
        out += i + 1 < kConfigFields.size() ? "\",\n" : "\"\n";
    }
    out += "}";
    return out;
}

std::optional<std::string> config_dir() {
    std::string base;
    const char* xdg = g_getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && g_path_is_absolute(xdg)) {
        base = xdg;
    } else {
        const char* home = g_get_home_dir();
        if (home == nullptr || *home == '\0')
            return std::nullopt;
        base = std::string(home) + "/.config";
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/" + std::string(kAppId);
}

LoadedConfig read_config_from(const std::optional<std::string>& dir) {
    if (!dir)
        return {};
    const std::string path = *dir + "/" + std::string(kFileName);
    const FileBytes file = read_file(path);
    if (!file.bytes) {
        if (is_missing(file.error))
            return {};
        return {PanelConfig{},
                ConfigProblem{path, os_error_text(file.error), damaged_copy_path(*dir)}};
    }
    auto parsed = parse_file_text(*file.bytes);
    if (!parsed)
        return {PanelConfig{}, ConfigProblem{path, parsed.error(), damaged_copy_path(*dir)}};
    return {std::move(parsed).value(), std::nullopt};
}

PanelConfig load_config_from(const std::optional<std::string>& dir) {
    return read_config_from(dir).config;
}

LoadedConfig load_config() {
    return read_config_from(config_dir());
}

std::string damaged_copy_path(const std::string& dir) {
    return dir + "/" + std::string(kFileName) + ".damaged";
}

Status save_config_to(const std::optional<std::string>& dir, const PanelConfig& config) {
    if (!dir)
        return Error{"unknown path"};
    if (Status made = make_dirs(*dir); !made)
        return made;
    auto target = link_target(*dir + "/" + std::string(kFileName));
    if (!target)
        return Error{target.error()};
    if (Status kept = keep_unusable(target.value(), damaged_copy_path(*dir)); !kept)
        return kept;
    return replace_file(target.value(), write_config(config));
}

}  // namespace kp

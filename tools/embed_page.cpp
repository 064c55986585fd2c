// Build helper: assembles the page from its parts, then writes
//   - the page as served, before nonces (index.html),
//   - a C++ source holding it compressed with Brotli, the CSP hash of its inline
//     script, and the bridge script (page_asset.cpp),
//   - a manifest for the tests: where the parts and the script are in the page,
//     the hash, and the policy as configured and as served (page_manifest.json).
// With --blob, it embeds any file as plain bytes (the window icon).
//
//   embed_page TEMPLATE.html BRIDGE.js OUT_DIR
//   embed_page --blob SYMBOL FILE OUT.cpp
//
// The template is the page's markup. A line holding only "@include PATH" (PATH
// relative to the template) is replaced by that file's text. In that text, a line
// holding only "@data-url MIME PATH" (PATH relative to the template) becomes the
// file as a data: URL, so a binary part (the icon font) travels inside the page.

#include <brotli/encode.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page/page.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIncludeDirective = "@include ";
constexpr std::string_view kDataUrlDirective = "@data-url ";
constexpr std::string_view kScriptOpen = "<script>";
constexpr std::string_view kScriptClose = "</script>";

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good();
}

struct Part {
    std::string path;  // as written in the template
    std::size_t begin;
    std::size_t size;
};

struct AssembledPage {
    std::string html;
    std::vector<Part> parts;
    std::size_t script_begin = 0;  // the inline script's text, between its tags
    std::size_t script_end = 0;
};

// The argument of a line that holds only `directive` and its argument.
std::optional<std::string> directive_argument(std::string_view line, std::string_view directive) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos || line.substr(start, directive.size()) != directive)
        return std::nullopt;
    std::string_view argument = line.substr(start + directive.size());
    while (!argument.empty() && argument.back() == ' ')
        argument.remove_suffix(1);
    return std::string(argument);
}

std::optional<std::string> include_target(std::string_view line) {
    return directive_argument(line, kIncludeDirective);
}

// "MIME PATH" -> "data:MIME;base64,...".
std::optional<std::string> data_url(const fs::path& template_path, const std::string& argument) {
    std::size_t space = argument.find(' ');
    if (space == std::string::npos) {
        std::cerr << "embed_page: @data-url needs a MIME type and a path\n";
        return std::nullopt;
    }
    std::string target = argument.substr(space + 1);
    auto bytes = read_file(template_path.parent_path() / target);
    if (!bytes) {
        std::cerr << "embed_page: @data-url names " << target << ", which cannot be read\n";
        return std::nullopt;
    }
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    std::string url = "data:" + argument.substr(0, space) + ";base64," + base64;
    g_free(base64);
    return url;
}

// An included part with its @data-url lines replaced.
std::optional<std::string> expand_part(const fs::path& template_path, const std::string& part) {
    std::string out;
    std::size_t at = 0;
    while (at < part.size()) {
        std::size_t end = part.find('\n', at);
        std::size_t next = end == std::string::npos ? part.size() : end + 1;
        std::string_view line(part.data() + at,
                              (end == std::string::npos ? part.size() : end) - at);
        if (auto argument = directive_argument(line, kDataUrlDirective)) {
            auto url = data_url(template_path, *argument);
            if (!url)
                return std::nullopt;
            out += *url;
            out += '\n';
        } else {
            out.append(part, at, next - at);
        }
        at = next;
    }
    return out;
}

bool assemble_lines(const fs::path& template_path, const std::string& text, AssembledPage& page) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at,
                              (end == std::string::npos ? text.size() : end) - at);
        if (auto target = include_target(line)) {
            auto part_text = read_file(template_path.parent_path() / *target);
            if (!part_text) {
                std::cerr << "embed_page: " << template_path.string() << " includes " << *target
                          << ", which cannot be read\n";
                return false;
            }
            auto part = expand_part(template_path, *part_text);
            if (!part)
                return false;
            page.parts.push_back(Part{*target, page.html.size(), part->size()});
            page.html += *part;
        } else {
            page.html.append(text, at, next - at);
        }
        at = next;
    }
    return true;
}

// The page has exactly one inline script: a bare <script> element, whose text
// is what the policy's hash admits.
bool locate_script(const std::string& html, AssembledPage& page) {
    std::size_t open = html.find(kScriptOpen);
    std::size_t close = open == std::string::npos ? open : html.find(kScriptClose, open);
    if (close == std::string::npos || html.find("<script") != open ||
        html.find("<script", open + 1) < close ||
        html.find("<script", close) != std::string::npos) {
        std::cerr << "embed_page: the page must hold exactly one bare <script> element\n";
        return false;
    }
    page.script_begin = open + kScriptOpen.size();
    page.script_end = close;
    return true;
}

std::optional<AssembledPage> assemble(const fs::path& template_path) {
    auto text = read_file(template_path);
    if (!text) {
        std::cerr << "embed_page: cannot read " << template_path.string() << '\n';
        return std::nullopt;
    }
    AssembledPage page;
    if (!assemble_lines(template_path, *text, page) || !locate_script(page.html, page))
        return std::nullopt;
    return page;
}

std::string csp_hash(std::string_view text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    std::vector<guint8> digest(32);
    gsize length = digest.size();
    g_checksum_get_digest(checksum, digest.data(), &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest.data(), length);
    std::string hash = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return hash;
}

std::optional<std::string> compress(const std::string& input) {
    std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(output.data()))) {
        return std::nullopt;
    }
    output.resize(size);
    return output;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
        if (i % 20 == 19)
            out << '\n';
    }
}

std::string asset_source(const std::string& packed, std::size_t size, const std::string& hash,
                         const std::string& bridge) {
    std::ostringstream out;
    out << "// Generated from ui/ by tools/embed_page.cpp. Do not edit.\n"
        << "#include \"page/page_asset.h\"\n\nnamespace kp {\n\nnamespace {\n"
        << "const unsigned char kPageBytes[] = {\n";
    write_bytes(out, packed);
    out << "};\n// The bridge script, with a terminating NUL for the web view's C API.\n"
        << "const char kBridgeBytes[] = {\n";
    write_bytes(out, bridge);
    out << "0};\n}  // namespace\n\n"
        << "const PageAsset kIndexPage{\n    std::string_view(reinterpret_cast<const "
           "char*>(kPageBytes), "
        << packed.size() << "),\n    " << size << ",\n    \"" << hash << "\"};\n\n"
        << "const char* const kBridgeScript = kBridgeBytes;\n\n}  // namespace kp\n";
    return out.str();
}

// The served policy with each nonce put back to the placeholder, so that a test
// can serve the page with nonces of its own.
std::string served_policy_template(const std::string& html, const std::string& hash) {
    auto served = kp::complete_page(html, hash);
    if (!served) {
        std::cerr << "embed_page: " << served.error() << '\n';
        std::exit(1);
    }
    std::string policy = served.value().content_security_policy;
    const std::string marker = "'nonce-";
    for (std::size_t at = policy.find(marker); at != std::string::npos;
         at = policy.find(marker, at + 1)) {
        std::size_t digits = at + marker.size();
        std::size_t end = policy.find('\'', digits);
        policy.replace(digits, end - digits, kp::kStyleNoncePlaceholder);
    }
    return policy;
}

std::string manifest_text(const AssembledPage& page, const std::string& hash,
                          const fs::path& page_path, const fs::path& bridge_path) {
    nlohmann::json parts = nlohmann::json::array();
    for (const Part& part : page.parts)
        parts.push_back({{"path", part.path}, {"begin", part.begin}, {"size", part.size}});
    nlohmann::json manifest = {
        {"page", page_path.string()},
        {"bridge", bridge_path.string()},
        {"parts", parts},
        {"script", {{"begin", page.script_begin}, {"end", page.script_end}}},
        {"script_hash", hash},
        {"configured_policy", kp::configured_policy()},
        {"served_policy", served_policy_template(page.html, hash)},
        {"style_nonce_placeholder", kp::kStyleNoncePlaceholder},
    };
    return manifest.dump(2) + "\n";
}

int embed_page(const fs::path& template_path, const fs::path& bridge_path,
               const fs::path& out_dir) {
    auto page = assemble(template_path);
    auto bridge = read_file(bridge_path);
    if (!page || !bridge) {
        if (!bridge)
            std::cerr << "embed_page: cannot read " << bridge_path.string() << '\n';
        return 1;
    }
    auto packed = compress(page->html);
    if (!packed) {
        std::cerr << "embed_page: compression failed\n";
        return 1;
    }
    std::string hash =
        csp_hash(std::string_view(page->html)
                     .substr(page->script_begin, page->script_end - page->script_begin));
    fs::path page_path = fs::absolute(out_dir / "index.html");
    bool written = write_file(page_path, page->html) &&
                   write_file(out_dir / "page_asset.cpp",
                              asset_source(*packed, page->html.size(), hash, *bridge)) &&
                   write_file(out_dir / "page_manifest.json",
                              manifest_text(*page, hash, page_path, fs::absolute(bridge_path)));
    if (!written)
        std::cerr << "embed_page: cannot write into " << out_dir.string() << '\n';
    return written ? 0 : 1;
}

int embed_blob(const char* symbol, const char* in_path, const char* out_path) {
    auto bytes = read_file(in_path);
    if (!bytes) {
        std::cerr << "embed_page: cannot read " << in_path << '\n';
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary);
    out << "// Generated by tools/embed_page.cpp. Do not edit.\n#include <string_view>\n\n"
        << "namespace {\nconst unsigned char kBytes[] = {\n";
    write_bytes(out, *bytes);
    out << "};\n}  // namespace\n\nextern const std::string_view " << symbol << "(\n"
        << "    reinterpret_cast<const char*>(kBytes), " << bytes->size() << ");\n";
    return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--blob")
        return embed_blob(argv[2], argv[3], argv[4]);
    if (argc == 4)
        return embed_page(argv[1], argv[2], argv[3]);
    std::cerr << "usage: embed_page TEMPLATE.html BRIDGE.js OUT_DIR | "
                 "embed_page --blob SYMBOL FILE OUT.cpp\n";
    return 2;
}

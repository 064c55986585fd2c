#include "page/page.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kp {
namespace {

std::string sha256_source(const std::string& text) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* base64 = g_base64_encode(digest, length);
    std::string source = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return source;
}

// What the build wrote beside the program: the assembled page, where its inline
// script sits, and the policy as served with the nonce left as the placeholder.
nlohmann::json page_manifest() {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    std::ifstream in(exe.parent_path() / "generated" / "page_manifest.json");
    return nlohmann::json::parse(in);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string with_placeholder(std::string text, const std::string& nonce) {
    for (std::size_t at = text.find(nonce); at != std::string::npos; at = text.find(nonce, at))
        text.replace(at, nonce.size(), kStyleNoncePlaceholder);
    return text;
}

std::string directive(const std::string& policy, const std::string& name) {
    std::smatch found;
    if (!std::regex_search(policy, found, std::regex("(^|; )" + name + " ([^;]*)"))) return "";
    return found[2];
}

std::string style_nonce(const std::string& html) {
    std::smatch found;
    std::regex_search(html, found, std::regex(R"re(<style nonce="([0-9]+)")re"));
    return found[1];
}

TEST(ServePage, NonceMatchesTheHeaderAndIsFreshOnEveryLoad) {
    auto first = serve_page();
    auto second = serve_page();
    ASSERT_TRUE(first.ok() && second.ok());
    std::string nonce = style_nonce(first.value().html);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(first.value().html.find(kStyleNoncePlaceholder), std::string::npos);
    EXPECT_EQ(directive(first.value().content_security_policy, "style-src"),
              "'self' 'unsafe-inline' 'nonce-" + nonce + "'");
    EXPECT_NE(style_nonce(second.value().html), nonce);
}

TEST(ServePage, IsTheAssembledPageUnderTheManifestsPolicy) {
    nlohmann::json manifest = page_manifest();
    auto page = serve_page();
    ASSERT_TRUE(page.ok());
    std::string nonce = style_nonce(page.value().html);
    ASSERT_FALSE(nonce.empty());
    EXPECT_TRUE(with_placeholder(page.value().html, nonce) == file_text(manifest["page"]))
        << "the served page differs from build/generated/index.html";
    EXPECT_EQ(with_placeholder(page.value().content_security_policy, nonce),
              manifest["served_policy"].get<std::string>());
}

TEST(ServePage, PolicyAdmitsTheAssembledScriptByItsHash) {
    nlohmann::json manifest = page_manifest();
    std::string html = file_text(manifest["page"]);
    std::size_t begin = manifest["script"]["begin"];
    std::size_t end = manifest["script"]["end"];
    std::string hash = sha256_source(html.substr(begin, end - begin));
    EXPECT_EQ(kIndexPage.script_hash, hash);
    auto page = serve_page();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(directive(page.value().content_security_policy, "script-src"), "'self' " + hash);
}

TEST(BridgeScript, IsTheScriptInUi) {
    EXPECT_EQ(std::string(kBridgeScript), file_text(page_manifest()["bridge"]));
}

TEST(CompletePage, EachPlaceholderGetsItsOwnNonce) {
    std::string html = "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><style nonce=\"__SHELL_STYLE_NONCE__\">";
    ServedPage page = complete_page(html, "", "default-src 'self'").value();
    std::smatch found;
    std::string served = page.html;
    std::vector<std::string> nonces;
    while (std::regex_search(served, found, std::regex(R"re(nonce="([0-9]+)")re"))) {
        nonces.push_back(found[1]);
        served = found.suffix();
    }
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    EXPECT_EQ(page.content_security_policy,
              "default-src 'self'; style-src 'self' 'nonce-" + nonces[0] + "' 'nonce-" + nonces[1] + "'");
}

TEST(CompletePage, WithoutHashOrPlaceholderThePolicyStaysAsConfigured) {
    ServedPage page = complete_page("<p>plain</p>", "", configured_policy()).value();
    EXPECT_EQ(page.html, "<p>plain</p>");
    EXPECT_EQ(page.content_security_policy, configured_policy());
}

TEST(CompletePage, WithoutRandomNumbersThePageIsNotServed) {
    const RandomWord never = [](std::uint64_t&) { return false; };
    const auto page = complete_page(std::string(kStyleNoncePlaceholder), "", "", never);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "the system gave no random numbers for the page's nonce");
}

TEST(DecompressPage, DamagedAssetIsAnError) {
    PageAsset damaged{"not brotli at all", 100, ""};
    EXPECT_FALSE(decompress_page(damaged).ok());
}

}  // namespace
}  // namespace kp

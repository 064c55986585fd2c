#include "page/page.h"

#include <regex>

#include <glib.h>
#include <gtest/gtest.h>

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

std::string inline_script(const std::string& html) {
    std::size_t open = html.rfind("<script>");
    std::size_t close = html.find("</script>", open);
    return html.substr(open + 8, close - open - 8);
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
              "'self' 'unsafe-inline' https://cdnjs.cloudflare.com 'nonce-" + nonce + "'");
    EXPECT_NE(style_nonce(second.value().html), nonce);
}

TEST(ServePage, ScriptHashMatchesTheServedScript) {
    auto page = serve_page();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(directive(page.value().content_security_policy, "script-src"),
              "'self' " + sha256_source(inline_script(page.value().html)));
    EXPECT_EQ(directive(page.value().content_security_policy, "default-src"),
              "'self' 'unsafe-inline' ipc: http://ipc.localhost asset:");
}

TEST(CompletePage, EachPlaceholderGetsItsOwnNonce) {
    std::string html = "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><style nonce=\"__SHELL_STYLE_NONCE__\">";
    ServedPage page = complete_page(html, "", "default-src 'self'");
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
    ServedPage page = complete_page("<p>plain</p>", "", configured_policy());
    EXPECT_EQ(page.html, "<p>plain</p>");
    EXPECT_EQ(page.content_security_policy, configured_policy());
}

TEST(DecompressPage, DamagedAssetIsAnError) {
    PageAsset damaged{"not brotli at all", 100, ""};
    EXPECT_FALSE(decompress_page(damaged).ok());
}

}  // namespace
}  // namespace kp

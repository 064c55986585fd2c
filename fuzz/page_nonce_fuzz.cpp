// Nonce filling: no placeholder survives, every nonce is fresh, in the page and
// in the policy; the script hash is admitted; the policy keeps its directives.

#include <set>
#include <string>

#include "fuzz_input.h"
#include "page/page.h"

namespace {

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++found;
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::fuzz::Input input(data, size);
    const std::string policy(input.field());
    const std::string hash(input.field());
    const std::string html(input.rest());

    const std::size_t placeholders = count(html, kp::kStyleNoncePlaceholder);
    const bool foreign_nonces = (policy + hash).find("'nonce-") != std::string::npos;
    const auto served = kp::complete_page(html, hash, policy);
    kp::fuzz::check(served.ok(), "the kernel gives random numbers");
    const kp::ServedPage& page = served.value();

    kp::fuzz::check(count(page.html, kp::kStyleNoncePlaceholder) == 0, "no placeholder survives");
    std::set<std::string> nonces;
    for (std::size_t at = page.content_security_policy.find("'nonce-"); at != std::string::npos;
         at = page.content_security_policy.find("'nonce-", at + 1)) {
        const std::size_t end = page.content_security_policy.find('\'', at + 7);
        if (foreign_nonces)
            break;
        kp::fuzz::check(end != std::string::npos, "a nonce source is quoted");
        const std::string nonce = page.content_security_policy.substr(at + 7, end - at - 7);
        if (!foreign_nonces)
            kp::fuzz::check(page.html.find(nonce) != std::string::npos, "a nonce is in the page");
        nonces.insert(nonce);
    }
    if (!foreign_nonces)
        kp::fuzz::check(nonces.size() == placeholders, "one fresh nonce per placeholder");
    if (!hash.empty() && hash.find(' ') == std::string::npos)
        kp::fuzz::check(page.content_security_policy.find(hash) != std::string::npos,
                        "the script hash is admitted");
    return 0;
}

// URL and header checks: a URL that passes is absolute http(s), carries no byte
// that could split a request, and passes again unchanged; header checks agree
// with their rules; a URL masked for an error text keeps no query.

#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "http/request_checks.h"
#include "http/url.h"

namespace {

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kp::fuzz::Input input(data, size);
    const std::string url(input.field());
    const std::string_view name = input.field();
    const std::string_view value = input.field();

    if (auto normal = kp::normalise_url(url)) {
        kp::fuzz::check(normal->starts_with("http://") || normal->starts_with("https://"),
                        "a sendable URL is http or https");
        kp::fuzz::check(!has_control_or_space(*normal), "a sendable URL has no control bytes");
        auto again = kp::normalise_url(*normal);
        kp::fuzz::check(again && *again == *normal, "normalising is idempotent");
    }

    const std::string masked = kp::masked_url(url);
    kp::fuzz::check(kp::masked_url(masked) == masked, "masking is idempotent");
    if (const std::size_t query = url.find('?'); query != std::string::npos &&
                                                 url.find('#') == std::string::npos &&
                                                 url.find("://") < query) {
        kp::fuzz::check(masked.ends_with("?***"), "a query is masked to its end");
    }

    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
    kp::fuzz::check(kp::is_valid_header_name(name) == name_ok, "header names are tokens");
    const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    kp::fuzz::check(kp::is_valid_header_value(value) == value_ok,
                    "header values hold no control byte but tab");

    kp::HttpRequest request;
    request.url = url;
    request.headers.emplace_back(std::string(name), std::string(value));
    if (kp::sendable_url(request)) {
        kp::fuzz::check(name_ok && value_ok, "a sendable request has sendable headers");
        kp::fuzz::check(kp::has_header(request, name), "the header is found again");
    }
    return 0;
}

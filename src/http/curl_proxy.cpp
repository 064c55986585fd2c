// Which proxy a transfer goes through: the proxy variables' when they name
// one, otherwise the desktop's, asked before the transfer reaches curl.
#include <string_view>

#include "http/curl_glib.h"
#include "http/request_checks.h"

namespace kp {
namespace {

// curl takes the proxy for http:// URLs only from lower-case http_proxy, since
// a web server running it as a CGI program would set HTTP_PROXY from a request
// header. A desktop program has no such reason; the usual no_proxy rules still
// apply to a proxy set here.
void use_upper_case_http_proxy(CURL* easy, std::string_view url) {
    if (url.size() < 7 || !equals_ignoring_case(url.substr(0, 7), "http://"))
        return;
    const char* lower = g_getenv("http_proxy");
    const char* upper = g_getenv("HTTP_PROXY");
    if (lower == nullptr && upper != nullptr && *upper != '\0')
        curl_easy_setopt(easy, CURLOPT_PROXY, upper);
}

}  // namespace

void HttpClient::Impl::choose_proxy(Transfer& transfer) {
    if (proxy_variables_name_a_proxy()) {
        use_upper_case_http_proxy(transfer.easy.get(), transfer.url);
        transfer.proxy = variable_proxy_for(transfer.url);
        add_when_free(transfer);
        return;
    }
    transfer.proxy_question = proxy_lookups.ask(
        transfer.url, [this, id = transfer.id](const std::string& proxy) { use_proxy(id, proxy); });
}

void HttpClient::Impl::use_proxy(TransferId id, const std::string& proxy) {
    auto found = transfers.find(id);
    if (found == transfers.end() || found->second->cancelled)
        return;
    // "" is a direct connection: curl then reads no variable either. A proxy
    // from the desktop still spares the hosts no_proxy names.
    curl_easy_setopt(found->second->easy.get(), CURLOPT_PROXY, proxy.c_str());
    found->second->proxy = proxy;
    add_when_free(*found->second);
}

}  // namespace kp

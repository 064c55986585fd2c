#include "http/http_client.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "http/curl_glib.h"

namespace kp {

HttpClient::HttpClient(GMainContext* context, std::string ca_file,
                       const DesktopProxy& desktop_proxy) {
    // Once per process, before the first handle; curl never undoes it.
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global_init != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(global_init));
    impl_ = std::make_unique<Impl>(context, std::move(ca_file), desktop_proxy);
}

HttpClient::~HttpClient() = default;

TransferId HttpClient::start(const HttpRequest& request, HttpHandlers handlers) {
    return impl_->start(request, std::move(handlers));
}

void HttpClient::cancel(TransferId id) {
    impl_->cancel(id);
}

Result<std::shared_ptr<HttpClient>> make_http_client() {
    try {
        return std::make_shared<HttpClient>(nullptr);
    } catch (const std::exception& error) {
        return Error{std::string("cannot create the HTTP client: ") + error.what()};
    }
}

}  // namespace kp

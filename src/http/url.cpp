#include "http/url.h"

namespace kp {

std::string join_server_url(std::string_view kolvane_url, std::string_view path) {
    const std::size_t last_kept = kolvane_url.find_last_not_of('/');
    std::string url(last_kept == std::string_view::npos ? std::string_view()
                                                        : kolvane_url.substr(0, last_kept + 1));
    url.append(path);
    return url;
}

}  // namespace kp

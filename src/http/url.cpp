#include "http/url.h"

namespace kp {

std::string join_server_url(std::string_view kolvane_url, std::string_view path) {
    const std::size_t last_kept = kolvane_url.find_last_not_of('/');
    std::string url(last_kept == std::string_view::npos ? std::string_view()
                                                        : kolvane_url.substr(0, last_kept + 1));
    url.append(path);
    return url;
}

std::string masked_url(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos)
        authority_end = url.size();
    std::string masked(url.substr(0, authority_start));
    const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
    const std::size_t at = authority.rfind('@');
    masked += at == std::string_view::npos ? authority : "***" + std::string(authority.substr(at));

    std::string_view rest = url.substr(authority_end);
    const std::size_t query = rest.find('?');
    const std::size_t fragment = rest.find('#');
    if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query))
        return masked + std::string(rest);
    masked += rest.substr(0, query + 1);
    masked += "***";
    if (fragment != std::string_view::npos)
        masked += rest.substr(fragment);
    return masked;
}

}  // namespace kp

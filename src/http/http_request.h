#pragma once
// What one HTTP transfer asks for, and how long it may take.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp {

struct HttpLimits {
    std::chrono::seconds connect_timeout{30};
    // Zero: the transfer may last for ever (the event stream).
    std::chrono::seconds total_timeout{0};
    // Probes an idle connection so that a silently dead peer is noticed.
    bool tcp_keepalive = false;
    // Zero: any size. A larger body fails the transfer with "answer too large";
    // one whose length is declared is refused before any of it is read.
    std::uint64_t max_body_bytes = 0;
};

struct HttpRequest {
    // "GET", "POST", "PUT" or "DELETE"; anything else is sent as given.
    std::string method = "GET";
    // Must be an absolute http or https URL.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent whatever the method, even on GET.
    std::optional<std::string> body;
    HttpLimits limits;
};

}  // namespace kp

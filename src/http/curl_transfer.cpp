// What curl hands over while a transfer runs: header lines, body data, and the
// pause that keeps a flooding server from holding the loop.
#include <string_view>

#include "http/curl_glib.h"
#include "http/request_checks.h"

namespace kp {

// curl reads whatever the socket holds in one go, and a server that floods the
// stream would keep the loop in here for seconds: the window would neither draw
// nor answer. Past this budget a transfer pauses until the loop has served the
// window; curl keeps the chunk and hands it over again on resuming.
constexpr gint64 kTurnBudgetUs = gint64{20} * 1000;

namespace {

long response_status(const Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

bool HttpClient::Impl::over_budget() const {
    return g_get_monotonic_time() - turn_started_us > kTurnBudgetUs;
}

void HttpClient::Impl::resume_later(Transfer& transfer) {
    transfer.resume_source.reset(g_idle_source_new());
    g_source_set_priority(transfer.resume_source.get(), G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(transfer.resume_source.get(), &Impl::on_resume, &transfer, nullptr);
    g_source_attach(transfer.resume_source.get(), context.get());
}

gboolean HttpClient::Impl::on_resume(gpointer transfer) noexcept {
    auto* paused = static_cast<Transfer*>(transfer);
    Impl* impl = paused->owner;
    impl->turn_started_us = g_get_monotonic_time();
    // Unpausing hands the kept chunk over at once, so handlers may run in here.
    impl->enter();
    curl_easy_pause(paused->easy.get(), CURLPAUSE_CONT);
    impl->leave();
    impl->collect_finished();
    return G_SOURCE_REMOVE;
}

size_t HttpClient::Impl::on_header_line(char* buffer, size_t size, size_t count,
                                        void* transfer) noexcept {
    auto& receiving = *static_cast<Transfer*>(transfer);
    const size_t length = size * count;
    if (receiving.cancelled || receiving.stopped)
        return 0;
    if (receiving.head_seen)
        return length;  // trailers
    const std::string_view line(buffer, length);
    if (line.starts_with("HTTP/")) {
        receiving.response_has_location = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        const long status = response_status(receiving);
        // Interim answers and redirects curl is about to follow are not the head.
        if (status < 200)
            return length;
        if (status >= 300 && status < 400 && receiving.response_has_location)
            return length;
        return receiving.owner->deliver_head(receiving, status) ? length : 0;
    }
    const std::string_view location = "location:";
    if (line.size() >= location.size() &&
        equals_ignoring_case(line.substr(0, location.size()), location)) {
        receiving.response_has_location = true;
    }
    return length;
}

size_t HttpClient::Impl::on_body_data(char* buffer, size_t size, size_t count,
                                      void* transfer) noexcept {
    auto& receiving = *static_cast<Transfer*>(transfer);
    const size_t length = size * count;
    if (receiving.cancelled || receiving.stopped)
        return 0;
    if (!receiving.head_seen &&
        !receiving.owner->deliver_head(receiving, response_status(receiving)))
        return 0;
    if (length > 0 && receiving.owner->over_budget()) {
        receiving.owner->resume_later(receiving);
        return CURL_WRITEFUNC_PAUSE;
    }
    // curl checks a declared length itself; this catches the undeclared.
    if (receiving.max_body_bytes > 0 && length > receiving.max_body_bytes - receiving.body_bytes) {
        receiving.too_large = true;
        return 0;
    }
    receiving.body_bytes += length;
    return receiving.owner->deliver_data(receiving, std::string_view(buffer, length)) ? length : 0;
}

}  // namespace kp

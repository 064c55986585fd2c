#pragma once
// The curl-to-GLib glue behind HttpClient. Who calls whom:
//   curl  -> on_socket_change : watch a socket (a GLib fd source) or stop watching it;
//                               a transfer that asks for keep-alive gets it on its socket
//   curl  -> on_timer_change  : (re)arm or drop the one timeout source
//   GLib  -> on_socket_ready  : a socket is ready; curl_multi_socket_action on it
//   GLib  -> on_timer_due     : the timeout expired; curl_multi_socket_action(TIMEOUT)
//   GLib  -> on_early_failure : a request that never reached curl ends from the loop
//   GLib  -> on_resume        : a transfer paused for taking too long goes on
//   curl  -> on_header_line   : header lines; the final response's blank line is the head
//   curl  -> on_body_data     : body bytes, handed to the transfer's on_data
// After every drive, finished transfers are collected and their on_done called.
// Before a transfer reaches curl, its proxy is chosen: the proxy variables', or
// the desktop's (a ProxyQuestion, answered on the loop).
// on_resume, on_header_line and on_body_data live in curl_transfer.cpp, the
// choice of proxy in curl_proxy.cpp, the rest in curl_glib.cpp.

#include <curl/curl.h>
#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/owned.h"
#include "http/curl_owned.h"
#include "http/http_client.h"
#include "http/proxy_lookup.h"

namespace kp {

struct Transfer {
    TransferId id = 0;
    HttpClient::Impl* owner = nullptr;
    HttpHandlers handlers;
    std::string url;
    EasyPtr easy;
    SlistPtr header_list;
    // Set when the request could not be built: reported from an idle source.
    std::optional<std::string> early_failure;
    SourcePtr early_failure_source;
    // Set while the transfer waits for the loop to serve the window first.
    SourcePtr resume_source;
    // Set while the desktop's proxy settings are asked; dropping it cancels.
    std::unique_ptr<ProxyQuestion> proxy_question;
    // The proxy chosen for it, "" for none: a failure to reach it names it.
    std::string proxy;
    bool in_multi = false;
    bool keepalive = false;
    bool head_seen = false;
    bool stopped = false;  // a handler asked to stop: ends in success
    std::uint64_t max_body_bytes = 0;
    std::uint64_t body_bytes = 0;
    bool too_large = false;
    bool cancelled = false;  // no handler may run any more
    // The response whose header lines are being read.
    bool response_has_location = false;
};

struct HttpClient::Impl {
    Impl(GMainContext* main_context, std::string ca_file, const DesktopProxy& desktop_proxy);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    TransferId start(const HttpRequest& request, HttpHandlers handlers);
    void cancel(TransferId id);

    // Re-entrancy: while curl runs or a handler runs, transfers are neither added
    // to nor removed from the multi handle (curl forbids it from its callbacks,
    // and a running handler must not be destroyed); the work is done on leaving.
    void enter() { ++depth; }
    void leave();
    void choose_proxy(Transfer& transfer);
    void use_proxy(TransferId id, const std::string& proxy);
    // Adds now, or on leaving when curl or a handler is running.
    void add_when_free(Transfer& transfer);
    void add_to_multi(Transfer& transfer);
    void reap(TransferId id);

    void drive(curl_socket_t socket, int action);
    // Whether this turn of the loop has spent its time on body data.
    bool over_budget() const;
    void resume_later(Transfer& transfer);
    void collect_finished();
    void finish(TransferId id, CURLcode code);
    void fail_later(Transfer& transfer, std::string text);
    void fail_early(TransferId id);
    bool deliver_head(Transfer& transfer, long status);
    bool deliver_data(Transfer& transfer, std::string_view chunk);
    static std::string too_large_text(const Transfer& transfer);
    bool deliver(Transfer& transfer, const char* what, const std::function<bool()>& handler);
    static void deliver_done(const std::function<void(Status)>& on_done, const Status& status);
    std::string failure_text(const Transfer& transfer, CURLcode code) const;
    void configure(Transfer& transfer, const HttpRequest& request);

    // curl and GLib callbacks. No exception may leave them into C code; the
    // handlers' own are caught, and running out of memory in here ends the
    // process rather than unwinding through curl.
    static int on_socket_change(CURL* easy, curl_socket_t socket, int what, void* self,
                                void* socket_data) noexcept;
    static int on_timer_change(CURLM* multi, long timeout_ms, void* self) noexcept;
    static gboolean on_socket_ready(gint fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean on_timer_due(gpointer self) noexcept;
    static gboolean on_early_failure(gpointer transfer) noexcept;
    static gboolean on_resume(gpointer transfer) noexcept;
    static size_t on_header_line(char* buffer, size_t size, size_t count, void* transfer) noexcept;
    static size_t on_body_data(char* buffer, size_t size, size_t count, void* transfer) noexcept;

    // ~Impl tears these down in a fixed order: the transfers leave the multi
    // handle first, then the multi handle goes (curl may still call into the
    // watches and the timer while it cleans up), then the sources.
    GMainContextPtr context;
    // Empty: curl's default, the system's trust store.
    std::string trusted_ca_file;
    ProxyLookups proxy_lookups;
    std::unordered_map<curl_socket_t, SourcePtr> socket_watches;
    SourcePtr timer;
    MultiPtr multi;
    std::map<TransferId, std::unique_ptr<Transfer>> transfers;
    std::vector<TransferId> waiting_to_add;
    std::vector<TransferId> waiting_to_reap;
    TransferId next_id = 1;
    int depth = 0;
    // When the current turn of the loop started handing body data out.
    gint64 turn_started_us = 0;
};

}  // namespace kp

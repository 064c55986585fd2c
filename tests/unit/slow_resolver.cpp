#include "slow_resolver.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace kp::test {
namespace {

std::mutex lock;
std::condition_variable changed;
bool held = false;
int running = 0;

// A test that fails before releasing must not leave threads behind for ever.
constexpr auto kHeldAtMost = std::chrono::seconds(5);

bool is_slow(const char* node) {
    return node != nullptr && std::string_view(node).ends_with(".slow.test");
}

bool is_invalid(const char* node) {
    return node != nullptr && std::string_view(node).ends_with(".invalid");
}

void wait_while_held() {
    std::unique_lock<std::mutex> guard(lock);
    ++running;
    changed.notify_all();
    changed.wait_for(guard, kHeldAtMost, [] { return !held; });
    --running;
    changed.notify_all();
}

}  // namespace

void hold_slow_names() {
    const std::lock_guard<std::mutex> guard(lock);
    held = true;
}

void release_slow_names() {
    const std::lock_guard<std::mutex> guard(lock);
    held = false;
    changed.notify_all();
}

int slow_lookups_running() {
    const std::lock_guard<std::mutex> guard(lock);
    return running;
}

}  // namespace kp::test

// Takes the place of the C library's getaddrinfo for the whole test program:
// the executable's definition comes first in symbol lookup, libcurl's included.
extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints,
                           struct addrinfo** __restrict found) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (kp::test::is_invalid(node))
        return EAI_NONAME;
    if (kp::test::is_slow(node)) {
        kp::test::wait_while_held();
        node = "127.0.0.1";
    }
    return next(node, service, hints, found);
}

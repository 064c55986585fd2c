#include "failing_curl_init.h"

#include <dlfcn.h>

#include <atomic>

#include <curl/curl.h>

namespace kp::test {
namespace {

std::atomic<int> failures_left{0};

}  // namespace

void fail_next_curl_easy_inits(int count) {
    failures_left = count;
}

}  // namespace kp::test

// Linked into the test program, this definition is the one the program's own
// code calls; libcurl's is reached through the next object that defines it.
extern "C" CURL* curl_easy_init() {
    if (kp::test::failures_left.load() > 0) {
        --kp::test::failures_left;
        return nullptr;
    }
    using Init = CURL* (*)();
    static const auto real_init = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
    return real_init();
}

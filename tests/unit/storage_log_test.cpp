#include "core/storage_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace kp {
namespace {

TEST(StorageLog, CountsOnlyTheLogsOfTheFolder) {
    const test::TempDir dir;
    EXPECT_EQ(storage_log_bytes(dir.path() + "/missing"), 0U);
    const auto write = [&](const std::string& name, std::size_t bytes) {
        std::ofstream(dir.path() + "/" + name) << std::string(bytes, 'x');
    };
    write("kolvane_localhost_0.localstorage", 4096);
    write("kolvane_localhost_0.localstorage-wal", 3000);
    write("kolvane_localhost_0.localstorage-shm", 32768);
    write("other.localstorage-wal", 100);
    EXPECT_EQ(storage_log_bytes(dir.path()), 3100U);
}

TEST(StorageLogCap, RestartsOncePerTimeOverTheCap) {
    constexpr std::uint64_t kCap = StorageLogCap::kCapBytes;
    StorageLogCap cap;
    const std::uint64_t sizes[] = {4 << 20, kCap, kCap + 1, kCap + 1, 40 << 20, 4 << 20, kCap + 1};
    const bool restarts[] = {false, false, true, false, false, false, true};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(cap.should_restart(sizes[i]), restarts[i]) << i;
}

}  // namespace
}  // namespace kp

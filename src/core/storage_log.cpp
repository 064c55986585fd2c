#include "core/storage_log.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <utility>

#include "core/owned.h"

namespace kp {

std::uint64_t storage_log_bytes(const std::string& folder) {
    const Owned<GDir, g_dir_close> opened(g_dir_open(folder.c_str(), 0, nullptr));
    if (!opened)
        return 0;
    std::uint64_t total = 0;
    while (const char* name = g_dir_read_name(opened.get())) {
        if (!g_str_has_suffix(name, "-wal"))
            continue;
        const std::string path = folder + "/" + name;
        GStatBuf info{};
        if (g_stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            total += static_cast<std::uint64_t>(info.st_size);
    }
    return total;
}

bool StorageLogCap::should_restart(std::uint64_t log_bytes) {
    if (log_bytes <= kCapBytes) {
        armed_ = true;
        return false;
    }
    return std::exchange(armed_, false);
}

}  // namespace kp

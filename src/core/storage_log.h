#pragma once
// The web engine's log beside the page's local storage (its SQLite -wal file).
// The page keeps every stored value small so that the engine folds the log
// back as it goes; a value stored whole by an earlier version, read once while
// carrying it over, keeps the log from folding back until the page's process
// ends. The cap below is the backstop: past it, the window ends the page's
// process once, and the reloaded page carries on where it was.

#include <cstdint>
#include <string>

namespace kp {

// Bytes in the -wal files of `folder` (not its subfolders); 0 when there is none.
std::uint64_t storage_log_bytes(const std::string& folder);

class StorageLogCap {
  public:
    // SQLite folds the log back at 1,000 pages (4 MiB) when nothing holds it.
    static constexpr std::uint64_t kCapBytes = std::uint64_t{6} << 20;

    // True once when the log has grown past the cap; again only after it has
    // been seen below the cap, so a log that does not shrink is not answered
    // with a reload every time it is measured.
    bool should_restart(std::uint64_t log_bytes);

  private:
    bool armed_ = true;
};

}  // namespace kp

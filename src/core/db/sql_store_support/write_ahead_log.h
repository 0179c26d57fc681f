// The write-ahead log (-wal) of an SQLite store file, read before the store
// opens the file: SQLite replays a log only up to its first frame that does
// not verify and drops the rest without a word, so a log damaged in the
// middle loses the transactions committed after the damage. The store says
// so and keeps a copy of the log first (see check_sqlite_file).
#pragma once

#include <string>

namespace zq::sql_store {

// What one linear pass over a log finds (no page is kept: each frame is
// read into one buffer and checksummed there).
struct LogScan {
    bool header_damaged = false;  // SQLite then replays none of the log
    long long size = 0;           // bytes of the log file
    long long page_size = 0;
    long long frames = 0;         // whole frames in the file
    long long first_bad = -1;     // the first frame that does not verify (0-based), -1 for none
    long long replayed = 0;       // frames SQLite replays: those up to its last valid commit
    // after the replayed frames, up to the last frame of the log's own run
    // that ends a transaction and verifies against the frame before it:
    long long lost_frames = 0;
    long long lost_commits = 0;
    // whether the log holds committed work SQLite will not replay
    bool loses_transactions() const { return header_damaged || lost_commits > 0; }
};

// Reads the log at `path` in one pass; a missing, empty or unreadable log
// gives an empty scan. Frames of an earlier run of the log (left behind it
// after a checkpoint restarted it, under other salts) are no damage.
LogScan scan_write_ahead_log(const std::string &path);

// Copies the log at `path` to a new file "<path>.damaged-<UTC time>"
// readable by its owner only; the copy's path, or "" with `why` set when it
// could not be made (the partial copy removed).
std::string keep_log_copy(const std::string &path, std::string &why);

}  // namespace zq::sql_store

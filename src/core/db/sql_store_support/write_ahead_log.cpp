// The check of an SQLite store's write-ahead log (see write_ahead_log.h).
//
// The log's layout: a 32-byte header (magic 0x377f0682 or 0x377f0683, the
// format version, the page size, the checkpoint sequence, two salts, and a
// checksum of the header's first 24 bytes), then frames of a 24-byte header
// (page number, the database's size in pages for a frame that ends a
// transaction and 0 otherwise, the two salts, a checksum) and one page.
// Every integer is big-endian; the checksums run over 32-bit words whose
// byte order the magic's lowest bit gives (1: big-endian), and each frame's
// continues the one before it (the header's for the first frame), over the
// first 8 bytes of the frame header and the page. A frame is valid when its
// salts are the header's and its checksum matches; SQLite replays the valid
// frames up to the last one that ends a transaction and stops at the first
// that is not valid.
#include "core/db/sql_store_support/write_ahead_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zq::sql_store {

namespace {

constexpr std::uint32_t kMagicLittleEndianSums = 0x377f0682, kMagicBigEndianSums = 0x377f0683;
constexpr size_t kLogHeaderBytes = 32, kFrameHeaderBytes = 24;

std::uint32_t big_endian_word(const unsigned char *at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
}

std::uint32_t little_endian_word(const unsigned char *at) {
    return (std::uint32_t(at[3]) << 24) | (std::uint32_t(at[2]) << 16) | (std::uint32_t(at[1]) << 8) | at[0];
}

struct Sums {
    std::uint32_t first = 0, second = 0;
    bool operator==(const Sums &other) const { return first == other.first && second == other.second; }
};

// Continues `sums` over `bytes` (a multiple of 8 of them). Per pair of
// words: first += x0 + second, then second += x1 + first.
Sums continued(Sums sums, const unsigned char *bytes, size_t count, bool big_endian_words) {
    std::uint32_t first = sums.first, second = sums.second;
    if (big_endian_words) {
        for (size_t at = 0; at + 8 <= count; at += 8) {
            first += big_endian_word(bytes + at) + second;
            second += big_endian_word(bytes + at + 4) + first;
        }
    } else {
        for (size_t at = 0; at + 8 <= count; at += 8) {
            first += little_endian_word(bytes + at) + second;
            second += little_endian_word(bytes + at + 4) + first;
        }
    }
    return Sums{first, second};
}

// The checksum of a frame (its header and page in `frame`) following `before`.
Sums frame_sums(Sums before, const unsigned char *frame, size_t page_size, bool big_endian_words) {
    Sums sums = continued(before, frame, 8, big_endian_words);
    return continued(sums, frame + kFrameHeaderBytes, page_size, big_endian_words);
}

Sums stored_sums(const unsigned char *at) { return Sums{big_endian_word(at), big_endian_word(at + 4)}; }

// Reads exactly `count` bytes, or fewer at the end of the file.
size_t read_fully(int descriptor, unsigned char *into, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = ::read(descriptor, into + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += (size_t)got;
    }
    return done;
}

bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// Frames read at once: about a quarter of a MiB of 4 KiB pages.
constexpr size_t kFramesPerRead = 64;

void scan_frames(int descriptor, const unsigned char *header, LogScan &scan) {
    bool big_endian_words = (big_endian_word(header) & 1) != 0;
    std::uint32_t salt1 = big_endian_word(header + 16), salt2 = big_endian_word(header + 20);
    size_t frame_bytes = kFrameHeaderBytes + (size_t)scan.page_size;
    long long whole_frames = (scan.size - (long long)kLogHeaderBytes) / (long long)frame_bytes;
    std::vector<unsigned char> block(frame_bytes * kFramesPerRead);
    Sums running = stored_sums(header + 24), before = running;
    long long last_commit = -1, last_lost_commit = -1, lost_commits = 0;
    long long index = 0;
    while (index < whole_frames) {
        size_t wanted = (size_t)std::min<long long>((long long)kFramesPerRead, whole_frames - index);
        size_t got = read_fully(descriptor, block.data(), wanted * frame_bytes) / frame_bytes;
        for (size_t in_block = 0; in_block < got; ++in_block, ++index) {
            const unsigned char *at = block.data() + in_block * frame_bytes;
            bool own_run = big_endian_word(at + 8) == salt1 && big_endian_word(at + 12) == salt2 && big_endian_word(at) != 0;
            bool ends_transaction = big_endian_word(at + 4) != 0;
            Sums stored = stored_sums(at + 16);
            if (scan.first_bad < 0) {
                Sums sums = frame_sums(running, at, (size_t)scan.page_size, big_endian_words);
                if (own_run && sums == stored) {
                    running = sums;
                    if (ends_transaction) last_commit = index;
                } else {
                    scan.first_bad = index;
                    if (own_run && ends_transaction) ++lost_commits;  // its own transaction, unless it is a stray
                }
            } else if (own_run && ends_transaction &&
                       frame_sums(before, at, (size_t)scan.page_size, big_endian_words) == stored) {
                // verified against the frame before it: a transaction written in
                // this run of the log after the damage
                ++lost_commits;
                last_lost_commit = index;
            }
            before = stored;
        }
        if (got < wanted) break;  // the file ended early (it shrank meanwhile)
    }
    scan.frames = index;
    scan.replayed = last_commit + 1;
    if (last_lost_commit < 0) return;  // nothing committed after the damage: a torn tail or an older run
    scan.lost_commits = lost_commits;
    scan.lost_frames = last_lost_commit + 1 - scan.replayed;
}

}  // namespace

LogScan scan_write_ahead_log(const std::string &path) {
    LogScan scan;
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return scan;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_size <= 0) {
        ::close(descriptor);
        return scan;
    }
    scan.size = (long long)status.st_size;
    unsigned char header[kLogHeaderBytes];
    size_t got = read_fully(descriptor, header, kLogHeaderBytes);
    std::uint32_t magic = got == kLogHeaderBytes ? big_endian_word(header) : 0;
    std::uint32_t page_size = got == kLogHeaderBytes ? big_endian_word(header + 8) : 0;
    bool header_valid = (magic == kMagicLittleEndianSums || magic == kMagicBigEndianSums) && valid_page_size(page_size) &&
                        continued(Sums{}, header, 24, magic == kMagicBigEndianSums) == stored_sums(header + 24);
    if (!header_valid) {
        // a log too short to hold a frame never held a transaction
        scan.header_damaged = scan.size >= (long long)(kLogHeaderBytes + kFrameHeaderBytes + 512);
    } else {
        scan.page_size = page_size;
        scan_frames(descriptor, header, scan);
    }
    ::close(descriptor);
    return scan;
}

std::string keep_log_copy(const std::string &path, std::string &why) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        why = std::strerror(errno);
        return "";
    }
    std::string copy;
    int target = -1;
    for (int attempt = 0; attempt < 100 && target < 0; ++attempt) {
        copy = path + ".damaged-" + stamp + (attempt ? "-" + std::to_string(attempt + 1) : std::string());
        target = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (target < 0 && errno != EEXIST) break;
    }
    if (target < 0) {
        why = std::strerror(errno);
        ::close(source);
        return "";
    }
    std::vector<unsigned char> buffer(1 << 20);
    bool failed = false;
    for (;;) {
        size_t got = read_fully(source, buffer.data(), buffer.size());
        size_t written = 0;
        while (written < got) {
            ssize_t put = ::write(target, buffer.data() + written, got - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                failed = true;
                break;
            }
            written += (size_t)put;
        }
        if (failed || got < buffer.size()) break;
    }
    if (!failed && ::fsync(target) != 0) failed = true;
    if (failed) why = std::strerror(errno ? errno : EIO);
    ::close(target);
    ::close(source);
    if (failed) {
        ::unlink(copy.c_str());
        return "";
    }
    return copy;
}

}  // namespace zq::sql_store

// Data-quality kernels: see data_quality.h.
#include "kernels/data_quality.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace zq {
namespace kernels {

namespace {

// Calls body(values) with a typed pointer for the view's kind.
template <class F>
void with_typed(const NumView &view, F &&body) {
    // body is compiled for each pointer type listed, so it must be valid for integers and floats
    // alike. The kind has to match the real element type of the buffer, since the cast is
    // unchecked. Bool cells are read as bytes.
    switch (view.kind) {
    case NumKind::I8: body(static_cast<const int8_t *>(view.data)); break;
    case NumKind::I16: body(static_cast<const int16_t *>(view.data)); break;
    case NumKind::I32: body(static_cast<const int32_t *>(view.data)); break;
    case NumKind::I64: body(static_cast<const int64_t *>(view.data)); break;
    case NumKind::U8: body(static_cast<const uint8_t *>(view.data)); break;
    case NumKind::U16: body(static_cast<const uint16_t *>(view.data)); break;
    case NumKind::U32: body(static_cast<const uint32_t *>(view.data)); break;
    case NumKind::U64: body(static_cast<const uint64_t *>(view.data)); break;
    case NumKind::F32: body(static_cast<const float *>(view.data)); break;
    case NumKind::F64: body(static_cast<const double *>(view.data)); break;
    case NumKind::Bool: body(static_cast<const uint8_t *>(view.data)); break;
    }
}

// For floats NaN is missing whatever the flag says. For int64 the smallest value is missing only
// if missing_marker is set; otherwise it counts as an ordinary number. Other kinds have no missing
// value.
template <class T>
bool is_missing(T value, bool missing_marker) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(value);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return missing_marker && value == std::numeric_limits<int64_t>::min();
    } else {
        (void)missing_marker;
        return false;
    }
}

// The bits that stand for a cell when rows are compared: one pattern for every
// NaN, and 0.0 for -0.0.
template <class T>
uint64_t cell_key(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        double wide = static_cast<double>(value);
        if (std::isnan(wide)) return 0x7ff8000000000000ULL;
        // Not a no-op: -0.0 compares equal to 0.0, and the assignment clears its sign bit. It must
        // precede the copy of the bits, or the two zeros would get different keys.
        if (wide == 0.0) wide = 0.0;
        uint64_t bits;
        std::memcpy(&bits, &wide, sizeof bits);
        return bits;
    } else {
        // Within one integer type different values keep different keys, negative ones included, so
        // equal keys mean equal cells.
        return static_cast<uint64_t>(value);
    }
}

// Folds one key into a row's hash. The result depends on the order of the keys, so all rows must
// take the columns in the same order. Unsigned arithmetic wraps by definition, and the last shift
// brings high bits down to the low ones that pick a slot.
uint64_t mix(uint64_t hash, uint64_t key) {
    hash ^= key + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    hash *= 0xff51afd7ed558ccdULL;
    return hash ^ (hash >> 33);
}

// Selects the type anew for each cell, which is slow in bulk; grouping calls it only for rows
// whose hashes already agree. The stride counts elements, not bytes.
uint64_t column_key(const NumView &view, int64_t row) {
    uint64_t key = 0;
    with_typed(view, [&](auto values) { key = cell_key(values[row * view.stride]); });
    return key;
}

}  // namespace

void run_tasks_with_followup(int64_t count, const std::function<void(int64_t)> &task,
                             const std::function<void(int64_t)> &finished) {
    // Guards completed and task_failure while the runner lives. followup_failure is used by the
    // calling thread alone and needs no lock.
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int64_t> completed;  // -1: a task that failed; -2: the runner is done
    std::exception_ptr task_failure, followup_failure;
    // the runner works on a thread of its own, so this thread stays free
    std::thread runner([&]() {
        try {
            parallel_for((size_t)count, [&](size_t index) {
                bool ok = false;
                // A failing task is caught here, so parallel_for sees a normal return. Only the
                // first failure is kept.
                try {
                    task((int64_t)index);
                    ok = true;
                } catch (...) {
                    std::lock_guard<std::mutex> hold(lock);
                    if (!task_failure) task_failure = std::current_exception();
                }
                // The handler's own lock has been released at its closing brace; holding it until
                // here would deadlock, as std::mutex cannot be locked twice by one thread.
                std::lock_guard<std::mutex> hold(lock);
                completed.push_back(ok ? (int64_t)index : -1);
                ready.notify_one();
            });
        } catch (...) {
            // An exception that left the thread's function would end the program, so a failure of
            // parallel_for itself is stored as well.
            std::lock_guard<std::mutex> hold(lock);
            if (!task_failure) task_failure = std::current_exception();
        }
        std::lock_guard<std::mutex> hold(lock);
        // Has to be the last entry, because the loop below stops at it; this relies on
        // parallel_for returning only after its tasks are done.
        completed.push_back(-2);
        ready.notify_one();
    });
    for (;;) {
        int64_t index;
        {
            std::unique_lock<std::mutex> hold(lock);
            // The predicate covers both spurious wake-ups and results queued before this thread
            // began to wait.
            ready.wait(hold, [&] { return !completed.empty(); });
            index = completed.front();
            completed.pop_front();
        }
        if (index == -2) break;
        // After a failed follow-up the queue is still drained up to -2, so that join() is reached;
        // destroying a joinable thread would end the program.
        if (index < 0 || followup_failure) continue;
        try {
            // Runs on the calling thread without the lock, so workers can queue results meanwhile.
            // Calls come one at a time in order of completion, not of index.
            finished(index);
        } catch (...) {
            followup_failure = std::current_exception();
        }
    }
    runner.join();
    // If both kinds failed, the task's exception is the one reported.
    if (task_failure) std::rethrow_exception(task_failure);
    if (followup_failure) std::rethrow_exception(followup_failure);
}

// A cell is counted as missing or as zero, not both. -0.0 and a false Bool cell count as zeros.
NullZeroCounts count_nulls_and_zeros(const QualityColumn &column) {
    NullZeroCounts counts;
    const NumView &view = column.view;
    with_typed(view, [&](auto values) {
        for (int64_t row = 0; row < view.size; ++row) {
            auto value = values[row * view.stride];
            if (is_missing(value, column.missing_marker))
                ++counts.missing;
            else if (value == 0)
                ++counts.zeros;
        }
    });
    return counts;
}

// Counts values whose distance from the mean, in deviations, exceeds the threshold. For 0, 0, 0,
// 0, 10 the mean is 2 and the squares sum to 80, so the deviation is sqrt(80 / 5) = 4 and 10
// scores 2: an outlier for threshold 1.5 but not for 2, as the test is strict.
OutlierCounts count_outliers(const QualityColumn &column, double threshold, double given_mean) {
    OutlierCounts counts;
    const NumView &view = column.view;
    with_typed(view, [&](auto values) {
        long double sum = 0.0L;
        for (int64_t row = 0; row < view.size; ++row) {
            auto value = values[row * view.stride];
            if (is_missing(value, column.missing_marker)) continue;
            sum += static_cast<long double>(value);
            ++counts.values;
        }
        // Avoids dividing by zero. The mean is NaN here even if the caller gave one.
        if (counts.values == 0) {
            counts.mean = counts.deviation = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        double own_mean = static_cast<double>(sum / counts.values);
        long double squares = 0.0L;
        for (int64_t row = 0; row < view.size; ++row) {
            auto value = values[row * view.stride];
            if (is_missing(value, column.missing_marker)) continue;
            // The deviation is taken around the column's own mean even when given_mean is set;
            // that one enters only the scores. With a given mean of 0, the 10 above scores 2.5.
            long double offset = static_cast<long double>(value) - own_mean;
            squares += offset * offset;
        }
        counts.deviation = static_cast<double>(std::sqrt(squares / counts.values));
        counts.mean = std::isnan(given_mean) ? own_mean : given_mean;
        // Written as a negation so that a NaN deviation, as infinite cells produce, stops here
        // along with the zero deviation of a constant column.
        if (!(counts.deviation > 0.0)) return;
        for (int64_t row = 0; row < view.size; ++row) {
            auto value = values[row * view.stride];
            if (is_missing(value, column.missing_marker)) continue;
            double score = (static_cast<double>(value) - counts.mean) / counts.deviation;
            if (std::fabs(score) > threshold) ++counts.outliers;
        }
    });
    return counts;
}

// Numbers groups by first appearance: rows A, B, A give group_of 0, 1, 0 and sizes 2, 1. NaN cells
// count as equal to each other, and with no columns all rows form one group.
void group_equal_rows(const std::vector<QualityColumn> &columns, int64_t rows, std::vector<int64_t> &group_of,
                      std::vector<int64_t> &sizes) {
    group_of.assign(static_cast<size_t>(rows), -1);
    sizes.clear();
    if (rows == 0) return;
    // row hashes, computed on the cores by ranges of rows
    std::vector<uint64_t> hashes(static_cast<size_t>(rows), 0x84222325cbf29ce4ULL);
    const int64_t block = 1 << 16;
    // Rounds up, so 65537 rows make 2 blocks; the second is cut to its single row by the min
    // below.
    int64_t blocks = (rows + block - 1) / block;
    parallel_for((size_t)blocks, [&](size_t part) {
        // Blocks do not overlap, so the threads write separate hashes without a lock. Going column
        // by column selects the type once per column and block, not per cell.
        int64_t first = (int64_t)part * block, last = std::min(rows, first + block);
        for (const QualityColumn &column : columns) {
            with_typed(column.view, [&](auto values) {
                for (int64_t row = first; row < last; ++row)
                    hashes[row] = mix(hashes[row], cell_key(values[row * column.view.stride]));
            });
        }
    });
    auto equal_rows = [&](int64_t left, int64_t right) {
        for (const QualityColumn &column : columns)
            if (column_key(column.view, left) != column_key(column.view, right)) return false;
        return true;
    };
    // open addressing: each slot holds the first row of a group
    size_t capacity = 1;
    while (capacity < static_cast<size_t>(rows) * 2) capacity <<= 1;
    // Capacity is a power of two at least twice the row count, for example 16 for 5 rows. At least
    // half the slots stay empty, so a probe always ends, and a mask can replace the remainder.
    std::vector<int64_t> slots(capacity, -1);
    for (int64_t row = 0; row < rows; ++row) {
        size_t slot = hashes[row] & (capacity - 1);
        while (true) {
            int64_t first = slots[slot];
            if (first < 0) {
                slots[slot] = row;
                // Taken before push_back, so the group number is the index of its new entry in
                // sizes.
                group_of[row] = static_cast<int64_t>(sizes.size());
                sizes.push_back(1);
                break;
            }
            // The hash test is a cheap filter; equal_rows decides, so different rows whose hashes
            // collide stay apart.
            if (hashes[first] == hashes[row] && equal_rows(first, row)) {
                group_of[row] = group_of[first];
                ++sizes[group_of[row]];
                break;
            }
            slot = (slot + 1) & (capacity - 1);
        }
    }
}

}  // namespace kernels
}  // namespace zq

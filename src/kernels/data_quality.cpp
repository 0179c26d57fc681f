// Data-quality kernels: see data_quality.h.
#include "kernels/data_quality.h"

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
        if (wide == 0.0) wide = 0.0;
        uint64_t bits;
        std::memcpy(&bits, &wide, sizeof bits);
        return bits;
    } else {
        return static_cast<uint64_t>(value);
    }
}

uint64_t mix(uint64_t hash, uint64_t key) {
    hash ^= key + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    hash *= 0xff51afd7ed558ccdULL;
    return hash ^ (hash >> 33);
}

uint64_t column_key(const NumView &view, int64_t row) {
    uint64_t key = 0;
    with_typed(view, [&](auto values) { key = cell_key(values[row * view.stride]); });
    return key;
}

}  // namespace

unsigned worker_count(int64_t count) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(count, cores)));
}

void run_tasks(int64_t count, unsigned threads, const std::function<void(int64_t)> &task) {
    threads = std::max(1u, threads);
    std::atomic<int64_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto worker = [&]() {
        for (int64_t index = next++; index < count; index = next++) {
            try {
                task(index);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads && static_cast<int64_t>(i) < count; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

void run_tasks_with_followup(int64_t count, unsigned threads, const std::function<void(int64_t)> &task,
                             const std::function<void(int64_t)> &finished) {
    threads = std::max(1u, threads);
    std::atomic<int64_t> next{0};
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int64_t> completed;
    int64_t reported = 0;  // tasks that ended, failed or not
    std::exception_ptr failure;
    auto worker = [&]() {
        for (int64_t index = next++; index < count; index = next++) {
            bool ok = true;
            try {
                task(index);
            } catch (...) {
                ok = false;
                std::lock_guard<std::mutex> hold(lock);
                if (!failure) failure = std::current_exception();
            }
            std::lock_guard<std::mutex> hold(lock);
            completed.push_back(ok ? index : -1);
            ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads && static_cast<int64_t>(i) < count; ++i) pool.emplace_back(worker);
    while (reported < count) {
        int64_t index;
        {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [&] { return !completed.empty(); });
            index = completed.front();
            completed.pop_front();
        }
        ++reported;
        if (index < 0) continue;
        try {
            finished(index);
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
        }
    }
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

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
        if (counts.values == 0) {
            counts.mean = counts.deviation = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        double own_mean = static_cast<double>(sum / counts.values);
        long double squares = 0.0L;
        for (int64_t row = 0; row < view.size; ++row) {
            auto value = values[row * view.stride];
            if (is_missing(value, column.missing_marker)) continue;
            long double offset = static_cast<long double>(value) - own_mean;
            squares += offset * offset;
        }
        counts.deviation = static_cast<double>(std::sqrt(squares / counts.values));
        counts.mean = std::isnan(given_mean) ? own_mean : given_mean;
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

void group_equal_rows(const std::vector<QualityColumn> &columns, int64_t rows, std::vector<int64_t> &group_of,
                      std::vector<int64_t> &sizes) {
    group_of.assign(static_cast<size_t>(rows), -1);
    sizes.clear();
    if (rows == 0) return;
    // row hashes, computed on the cores by ranges of rows
    std::vector<uint64_t> hashes(static_cast<size_t>(rows), 0x84222325cbf29ce4ULL);
    const int64_t block = 1 << 16;
    int64_t blocks = (rows + block - 1) / block;
    run_tasks(blocks, worker_count(blocks), [&](int64_t index) {
        int64_t first = index * block, last = std::min(rows, first + block);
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
    std::vector<int64_t> slots(capacity, -1);
    for (int64_t row = 0; row < rows; ++row) {
        size_t slot = hashes[row] & (capacity - 1);
        while (true) {
            int64_t first = slots[slot];
            if (first < 0) {
                slots[slot] = row;
                group_of[row] = static_cast<int64_t>(sizes.size());
                sizes.push_back(1);
                break;
            }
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

// The one thread runner of the kernels: a parallel-for over parts of a buffer.
//
// Every kernel that splits its work over threads goes through
// `parallel_for`, so one limit caps the threads a call runs at once, and every
// call survives a thread that cannot be started (the parts it would have run
// go to the threads that did start, the calling thread at the least) and an
// exception in a part (carried to the calling thread and rethrown there, where
// the binding turns std::bad_alloc into MemoryError).
//
// The limit is the machine's hardware thread count unless lowered: by the
// environment variable ZORQ_QUORVEL_THREADS (a positive integer, read on first
// use) or by set_thread_limit (zorq_quorvel.set_thread_limit from Python).
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace zq {
namespace kernels {

namespace parallel_detail {

// 0: no limit set by a call; the environment's limit or the hardware count holds.
inline std::atomic<unsigned> &limit_setting() {
    static std::atomic<unsigned> setting{0};
    return setting;
}

inline unsigned hardware_threads() {
    unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// The limit named by ZORQ_QUORVEL_THREADS, 0 when it is absent or not a
// positive integer.
inline unsigned environment_limit() {
    static const unsigned limit = [] {
        const char *text = std::getenv("ZORQ_QUORVEL_THREADS");
        if (!text || !*text) return 0u;
        char *end = nullptr;
        long value = std::strtol(text, &end, 10);
        if (*end != '\0' || value < 1) return 0u;
        return static_cast<unsigned>(std::min<long>(value, 1 << 16));
    }();
    return limit;
}

}  // namespace parallel_detail

// The most threads one kernel call runs at once, the calling thread included
// (at least 1).
inline unsigned thread_limit() {
    unsigned set = parallel_detail::limit_setting().load(std::memory_order_relaxed);
    if (set != 0) return set;
    unsigned env = parallel_detail::environment_limit();
    return env != 0 ? env : parallel_detail::hardware_threads();
}

// Sets the limit for the calls that start from now on; 0 restores the default
// (ZORQ_QUORVEL_THREADS, else the hardware thread count).
inline void set_thread_limit(unsigned limit) {
    parallel_detail::limit_setting().store(limit, std::memory_order_relaxed);
}

// Runs body(i) once for every part i in [0, parts), on the calling thread and
// at most min(parts, thread_limit(), max_threads) - 1 others (max_threads 0:
// no cap of the caller's own). Parts are handed out in order to whichever
// thread is free. After a part throws, no new part starts; the exception of
// the lowest failed part is rethrown on the calling thread once every thread
// has finished.
template <class Body>
void parallel_for(size_t parts, Body &&body, unsigned max_threads = 0) {
    if (parts == 0) return;
    size_t threads = std::min<size_t>(parts, thread_limit());
    if (max_threads != 0) threads = std::min<size_t>(threads, max_threads);
    if (threads <= 1) {
        for (size_t i = 0; i < parts; ++i) body(i);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&]() noexcept {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            size_t i = next.fetch_add(1);
            if (i >= parts) return;
            try {
                body(i);
            } catch (...) {
                errors[i] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads - 1);
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // no thread (or no memory) to spare: the threads started so far and
        // the calling thread share every part
    }
    work();
    for (std::thread &thread : pool) thread.join();
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace kernels
}  // namespace zq

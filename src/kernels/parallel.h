// The one thread runner of the kernels: a parallel-for over parts of a buffer.
//
// Every kernel that splits its work over threads goes through
// `parallel_for`, so one limit caps the threads a call runs at once, and every
// call survives a thread that cannot be started (the parts it would have run
// go to the threads that did start, the calling thread at the least) and an
// exception in a part (carried to the calling thread and rethrown there, where
// the binding turns std::bad_alloc into MemoryError).
//
// The helper threads are kept from one call to the next (a measure of one
// column makes several calls of a millisecond each, where starting threads
// anew would cost as much as the work): a call offers its parts to idle
// helpers, starts more when too few are idle (the process keeps at most one
// fewer than the processors, so calls nested in parts or made from several
// threads share them), and takes every part no helper has taken itself, so it
// never waits for a helper that is busy elsewhere.
// A forked child starts with no helpers of its own.
//
// The limit is the machine's hardware thread count unless lowered: by the
// environment variable ZORQ_QUORVEL_THREADS (a positive integer, read on first
// use) or by set_thread_limit (zorq_quorvel.set_thread_limit from Python).
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#endif

namespace zq {
namespace kernels {

namespace parallel_detail {

// 0: no limit set by a call; the environment's limit or the hardware count holds.
inline std::atomic<unsigned> &limit_setting() {
    static std::atomic<unsigned> setting{0};
    return setting;
}

// The processors this process may run on: those of its CPU affinity where
// the system tells it (a container's or taskset's share of the machine:
// more threads than that only wait for one another), else the online count.
// Read once: the C library reads it from a file on every call, which would
// cost every kernel call a few microseconds for each parallel_for.
inline unsigned hardware_threads() {
    static const unsigned count = [] {
        unsigned found = std::thread::hardware_concurrency();
#if defined(__linux__)
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            int usable = CPU_COUNT(&allowed);
            if (usable > 0 && (found == 0 || (unsigned)usable < found)) found = (unsigned)usable;
        }
#endif
        return found == 0 ? 1u : found;
    }();
    return count;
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

// One parallel_for call: its parts go, in order, to whichever of the calling
// thread and the helpers that joined asks next.
struct Job {
    void (*run_part)(void *body, size_t part) = nullptr;
    void *body = nullptr;
    size_t parts = 0;
    std::exception_ptr *errors = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    size_t wanted = 0;  // helpers still wanted (under the pool's lock)
    size_t active = 0;  // helpers at work on it (under the pool's lock)

    // After a part throws, no new part starts.
    void work() noexcept {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            size_t i = next.fetch_add(1);
            if (i >= parts) return;
            try {
                run_part(body, i);
            } catch (...) {
                errors[i] = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

// A pause between two looks of a spinning helper.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// The helper threads, started on demand and kept for later calls (never
// stopped: they wait on a condition while idle).
class Pool {
public:
    // Offers `job` to `helpers` helpers, starting threads where too few are
    // idle (as many as can be started).
    void offer(Job &job, size_t helpers) {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t available = idle_ > unclaimed_ ? idle_ - unclaimed_ : 0;
        const size_t most = most_threads();
        for (size_t started = available; started < helpers && threads_ < most; ++started) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (...) {
                break;  // no thread (or no memory) to spare: fewer helpers
            }
            ++threads_;
            ++idle_;  // counted idle from now, before it reaches its wait
        }
        try {
            queue_.push_back(&job);
        } catch (...) {
            return;  // no memory to spare: the caller takes every part
        }
        job.wanted = helpers;
        unclaimed_ += helpers;
        queued_.store(queue_.size(), std::memory_order_release);
        // as many idle helpers woken as are wanted, not every idle one (a
        // call of two parts would otherwise wake them all for one part);
        // where every idle one is wanted, one broadcast wakes them all at
        // the cost of one system call rather than one per helper (a helper
        // still spinning after its last part takes the job without one)
        if (helpers >= idle_)
            wake_.notify_all();
        else
            for (size_t woken = 0; woken < helpers; ++woken) wake_.notify_one();
    }

    // Once the caller found no part left: no helper joins `job` any more,
    // and the ones at work on it have finished.
    void close(Job &job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it != &job) continue;
            unclaimed_ -= job.wanted;
            job.wanted = 0;
            queue_.erase(it);
            queued_.store(queue_.size(), std::memory_order_release);
            break;
        }
        done_.wait(lock, [&] { return job.active == 0; });
    }

private:
    static constexpr size_t MAX_THREADS = 1024;

    // The helpers this process keeps at most: one fewer than the limit (or
    // the hardware count, if that is higher), so that calls made from within
    // a part, or from several threads at once, share the helpers there are
    // instead of starting more than the processors can run (each thread
    // would also keep an allocator arena of its own).
    static size_t most_threads();
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job *> queue_;  // calls that still want helpers
    std::atomic<size_t> queued_{0};  // queue_.size(), read without the lock by spinning helpers
    size_t threads_ = 0, idle_ = 0, unclaimed_ = 0;

    // How long a helper that finished its part looks for the next call
    // before it sleeps: a node of a split search makes several calls a few
    // microseconds apart, and a helper still awake joins the next one at
    // once, where a sleeping one costs the caller a system call to wake and
    // joins late. Short enough that idle helpers cost the machine nothing.
    static constexpr auto SPIN = std::chrono::microseconds(50);

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + SPIN;
                for (unsigned round = 1; queued_.load(std::memory_order_acquire) == 0; ++round) {
                    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                    relax();
                }
                lock.lock();
            }
            wake_.wait(lock, [&] { return !queue_.empty(); });
            Job *job = queue_.front();
            --unclaimed_;
            if (--job->wanted == 0) queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            ++job->active;
            --idle_;
            lock.unlock();
            job->work();
            lock.lock();
            ++idle_;
            if (--job->active == 0) done_.notify_all();
        }
    }
};

inline std::atomic<Pool *> &pool_slot() {
    static std::atomic<Pool *> slot{nullptr};
    return slot;
}

// The pool of this process. A forked child has none of its parent's threads:
// it drops the parent's pool (left as it is, its lock possibly held) and
// makes its own on first use.
inline Pool &pool() {
    Pool *current = pool_slot().load(std::memory_order_acquire);
    if (current) return *current;
#if defined(__unix__) || defined(__APPLE__)
    static const bool forgotten_in_children =
        pthread_atfork(nullptr, nullptr, [] { pool_slot().store(nullptr, std::memory_order_relaxed); }) == 0;
    (void)forgotten_in_children;
#endif
    Pool *made = new Pool();
    if (pool_slot().compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *current;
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

namespace parallel_detail {
inline size_t Pool::most_threads() {
    const size_t wanted = std::max<size_t>(thread_limit(), hardware_threads());
    return std::min<size_t>(MAX_THREADS, wanted > 1 ? wanted - 1 : 1);
}
}  // namespace parallel_detail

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
    parallel_detail::Job job;
    job.run_part = [](void *f, size_t i) { (*static_cast<std::remove_reference_t<Body> *>(f))(i); };
    job.body = const_cast<void *>(static_cast<const void *>(&body));
    job.parts = parts;
    job.errors = errors.data();
    parallel_detail::Pool &pool = parallel_detail::pool();
    pool.offer(job, threads - 1);
    job.work();
    pool.close(job);
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
}

// Runs body(i) once for every i in [0, count), in parts of `grain`
// consecutive items each (at least 1): for many items of little work each,
// where a part per item would cost more in handing out than in work, and
// where few items should not wake every helper.
template <class Body>
void parallel_for_grained(size_t count, size_t grain, Body &&body, unsigned max_threads = 0) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    const size_t parts = (count + grain - 1) / grain;
    parallel_for(
        parts,
        [&](size_t part) {
            const size_t end = std::min(count, (part + 1) * grain);
            for (size_t i = part * grain; i < end; ++i) body(i);
        },
        max_threads);
}

}  // namespace kernels
}  // namespace zq

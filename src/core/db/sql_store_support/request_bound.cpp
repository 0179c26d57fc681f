// The bound of a request on a live connection (see request_bound.h).
//
// libpq waits for a reply with no time limit of its own. TCP keep-alives and
// the user time-out end a connection whose peer's machine is gone, but a
// server whose processes are stopped, or a path that takes packets and
// forwards none (a proxy that hangs), acknowledges every byte: only a clock
// on this side ends that wait. One watchdog thread of the process holds the
// deadlines of the requests in flight and, at a deadline, shuts the
// request's socket down; libpq then reads the end of the connection and the
// waiting call returns. The thread never touches the interpreter.
#include "core/db/sql_store_support/request_bound.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zq::sql_store {

namespace {

using Clock = std::chrono::steady_clock;

class RequestWatchdog {
public:
    // Starts the bound of a request on the socket `fd`; its token (0: the
    // socket could not be watched, the request runs unbounded).
    std::uint64_t arm(int fd, double seconds) {
        // a descriptor of the watchdog's own for the socket: it stays valid
        // until the request's end is seen, whatever the driver closes meanwhile,
        // so a deadline never shuts down a socket that reused the number
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) {
            std::thread([this] { run(); }).detach();
            running_ = true;
        }
        std::uint64_t token = next_++;
        auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        armed_[token] = Armed{own, Clock::now() + wait, false};
        changed_.notify_one();
        return token;
    }

    // Ends the bound of a request: whether its deadline cut it.
    bool disarm(std::uint64_t token) {
        if (token == 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = armed_.find(token);
        if (found == armed_.end()) return false;
        bool cut = found->second.cut;
        ::close(found->second.fd);
        armed_.erase(found);
        return cut;
    }

private:
    struct Armed {
        int fd;
        Clock::time_point deadline;
        bool cut;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            Clock::time_point next = Clock::time_point::max();
            Clock::time_point now = Clock::now();
            for (auto &[token, armed] : armed_) {
                if (armed.cut) continue;
                if (armed.deadline <= now) {
                    ::shutdown(armed.fd, SHUT_RDWR);
                    armed.cut = true;
                } else if (armed.deadline < next) {
                    next = armed.deadline;
                }
            }
            if (next == Clock::time_point::max()) changed_.wait(lock);
            else changed_.wait_until(lock, next);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Armed> armed_;
    std::uint64_t next_ = 1;
    bool running_ = false;
};

// The watchdog of this process. A child made by fork has no watchdog thread
// and may hold the parent's mutex locked: it makes one of its own. Touched
// with the GIL held; never freed (a detached thread uses it).
RequestWatchdog &watchdog() {
    static RequestWatchdog *current = nullptr;
    static pid_t owner = 0;
    pid_t pid = ::getpid();
    if (current == nullptr || owner != pid) {
        current = new RequestWatchdog();
        owner = pid;
    }
    return *current;
}

// Runs `call`, a request on the driver connection `connection`, within
// `seconds`; a request the bound cut raises the driver's OperationalError
// in the store's words.
template <class Call>
nb::object within_bound(nb::handle connection, double seconds, Call &&call) {
    int fd = -1;
    try {
        fd = nb::cast<int>(connection.attr("fileno")());
    } catch (nb::python_error &) {
        return call();  // a closed connection: the driver says so at once
    }
    struct Disarm {
        std::uint64_t token;
        ~Disarm() {
            if (token) watchdog().disarm(token);
        }
    } armed{watchdog().arm(fd, seconds)};
    try {
        nb::object result = call();
        return result;
    } catch (nb::python_error &error) {
        std::uint64_t token = armed.token;
        armed.token = 0;
        if (!watchdog().disarm(token)) throw;
        std::ostringstream text;
        text << kRequestTimeoutMark << ": the server sent no reply within " << seconds
             << " s, and the store closed the connection";
        raise_from(imp("psycopg2.OperationalError"), text.str(), error);
    }
}

}  // namespace

std::pair<nb::object, nb::object> bounded_request_classes(double seconds) {
    nb::object base_cursor = imp("psycopg2.extensions.cursor");
    nb::object base_connection = imp("psycopg2.extensions.connection");
    nb::dict cursor_body;
    cursor_body["__module__"] = "zorq_quorvel";
    cursor_body["__doc__"] = "A psycopg2 cursor whose requests wait a bounded time for the server's reply.";
    cursor_body["execute"] =
        fn(nb::handle(), "execute", Sig().self().a("query").a("vars", nb::none()),
           [seconds, base_cursor](nb::handle self, nb::handle query, nb::handle vars) {
               return within_bound(self.attr("connection"), seconds,
                                   [&] { return nb::object(base_cursor.attr("execute")(self, query, vars)); });
           });
    cursor_body["executemany"] =
        fn(nb::handle(), "executemany", Sig().self().a("query").a("vars_list"),
           [seconds, base_cursor](nb::handle self, nb::handle query, nb::handle vars_list) {
               return within_bound(self.attr("connection"), seconds,
                                   [&] { return nb::object(base_cursor.attr("executemany")(self, query, vars_list)); });
           });
    nb::object cursor_class = imp("builtins.type")("BoundedCursor", nb::make_tuple(base_cursor), cursor_body);
    nb::dict connection_body;
    connection_body["__module__"] = "zorq_quorvel";
    connection_body["__doc__"] = "A psycopg2 connection whose commit and rollback wait a bounded time for the server.";
    for (const char *name : {"commit", "rollback"}) {
        nb::object base = base_connection.attr(name);
        connection_body[name] = fn(nb::handle(), name, Sig().self(), [seconds, base](nb::handle self) {
            return within_bound(self, seconds, [&] { return nb::object(base(self)); });
        });
    }
    nb::object connection_class = imp("builtins.type")("BoundedConnection", nb::make_tuple(base_connection), connection_body);
    return {connection_class, cursor_class};
}

}  // namespace zq::sql_store

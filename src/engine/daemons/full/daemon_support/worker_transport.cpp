// The daemon's worker transport (see worker_transport.h): the frames on the
// pipes between the lane thread and the worker process, the server that
// starts and feeds that process, and the worker's side of the pipes.
#include "engine/daemons/full/daemon_support/worker_transport.h"
#include "engine/daemons/full/daemon_support/request_serving.h"
#include "engine/daemons/utils.h"
#include "host/host.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

using namespace zq;
using namespace zq::full_daemon;

std::atomic<long> zq::full_daemon::running_worker{0};

namespace {

// ------------------------------------------------------------------ frames
//
// The worker process and the lane thread talk through two pipes in frames:
// eight bytes of length (little-endian), then that many bytes. A request is
// its JSON text; the worker answers with one frame per reply (the reply's
// JSON text) and an empty frame when the request is done.

constexpr uint64_t kLargestFrame = uint64_t(1) << 32;

// Reads exactly `size` bytes with the interpreter released; false at the end
// of the pipe. A signal that interrupts the read is handled (its Python
// handler may raise: KeyboardInterrupt in the worker process).
bool read_exact(int fd, char *into, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got;
        {
            nb::gil_scoped_release unlocked;
            got = ::read(fd, into + done, size - done);
        }
        if (got > 0) {
            done += size_t(got);
        } else if (got == 0) {
            return false;
        } else if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    }
    return true;
}

void write_all(int fd, const char *from, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t put;
        {
            nb::gil_scoped_release unlocked;
            put = ::write(fd, from + done, size - done);
        }
        if (put >= 0) {
            done += size_t(put);
        } else if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            PyErr_SetFromErrno(PyExc_OSError);  // BrokenPipeError when the other side ended
            throw nb::python_error();
        }
    }
}

// The next frame, or nothing at the end of the pipe.
std::optional<std::string> read_frame(int fd) {
    unsigned char head[8];
    if (!read_exact(fd, reinterpret_cast<char *>(head), sizeof head)) return std::nullopt;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | head[i];
    if (size > kLargestFrame) raise(nb::handle(PyExc_OSError), "The worker process sent a frame too large to read.");
    std::string body(size_t(size), '\0');
    if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
    return body;
}

void write_frame(int fd, const char *data, size_t size) {
    std::string frame(8 + size, '\0');
    uint64_t length = size;
    for (int i = 0; i < 8; ++i) frame[size_t(i)] = char((length >> (8 * i)) & 0xff);
    std::memcpy(frame.data() + 8, data, size);
    write_all(fd, frame.data(), frame.size());
}

void write_frame(int fd, nb::handle bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
    write_frame(fd, data, size_t(size));
}

void close_descriptor(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}


// ------------------------------------------------------------------ worker process

// In a worker process: a child of the daemon that runs the same module with
// the hidden option --worker-pipes, builds its own components (as the daemon
// did before it had a worker) and serves the requests it reads from its pipe
// one at a time. Its progress lines go to the standard output it shares with
// the daemon. The loop's process never holds the interpreter for a scan, so
// no scan, test or walk delays its answers; a worker that crashes (native
// code in the scanned file) ends alone and is started again for the next
// request. The interruption is SIGINT, a KeyboardInterrupt in the worker; a
// worker that does not end kStopGrace seconds after its pipe closed is killed.
struct ProcessServer : Server {
    nb::object publisher, command;  // the serial publisher; the worker's command line
    nb::object process;            // subprocess.Popen, None when no worker runs
    int to_worker = -1, from_worker = -1;
    std::atomic<long> pid{0};

    ProcessServer(nb::handle publisher_, nb::handle command_) : publisher(nb::borrow(publisher_)), command(nb::borrow(command_)) {
        process = nb::none();
    }
    // A worker still running sees the end of its pipe and ends.
    ~ProcessServer() override {
        close_descriptor(to_worker);
        close_descriptor(from_worker);
    }

    void start() {
        int requests[2], replies[2];
        if (::pipe2(requests, O_CLOEXEC) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        if (::pipe2(replies, O_CLOEXEC) < 0) {
            ::close(requests[0]);
            ::close(requests[1]);
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        nb::list line = nb::borrow<nb::list>(imp("builtins.list")(command));
        line.append(nb::str("--worker-pipes"));
        line.append(nb::str((std::to_string(requests[0]) + "," + std::to_string(replies[1])).c_str()));
        try {
            process = kw_call(imp("subprocess.Popen"), {line},
                              {{"pass_fds", nb::make_tuple(requests[0], replies[1])},
                               {"stdin", imp("subprocess.DEVNULL")}});
        } catch (...) {
            for (int fd : {requests[0], requests[1], replies[0], replies[1]}) ::close(fd);
            throw;
        }
        ::close(requests[0]);
        ::close(replies[1]);
        to_worker = requests[1];
        from_worker = replies[0];
        pid = nb::cast<long>(process.attr("pid"));
        running_worker = pid.load();
    }

    // The worker ended (or must): its pipes closed, its status collected
    // (killed first when it has not ended within kStopGrace seconds).
    nb::object end_worker() {
        close_descriptor(to_worker);
        nb::object status = nb::none();
        if (!process.is_none()) {
            try {
                status = process.attr("wait")(kStopGrace);
            } catch (nb::python_error &error) {
                if (!error.matches(imp("subprocess.TimeoutExpired"))) throw;
                process.attr("kill")();
                status = process.attr("wait")();
            }
        }
        close_descriptor(from_worker);
        process = nb::none();
        pid = 0;
        running_worker = 0;
        return status;
    }

    // The worker's reply is JSON text already: sent as it is, not decoded
    // and encoded again on the way.
    void forward(const std::string &frame) { publisher.attr("send_encoded")(nb::bytes(frame.data(), frame.size())); }

    void serve(nb::handle request, Lane &) override {
        try {
            if (process.is_none()) start();
            nb::object text = imp("json.dumps")(request).attr("encode")("utf-8");
            try {
                write_frame(to_worker, text);
            } catch (nb::python_error &error) {
                if (!error.matches(PyExc_BrokenPipeError)) throw;
                // the worker ended while it waited: this request goes to a new one
                end_worker();
                start();
                write_frame(to_worker, text);
            }
            while (true) {
                std::optional<std::string> frame = read_frame(from_worker);
                if (!frame) {
                    nb::object status = end_worker();
                    std::string text = "The worker process ended while serving this request (exit status " + str(status) + ").";
                    answer_failure(publisher, nb::str(text.c_str(), text.size()), nb::str("worker"));
                    return;
                }
                if (frame->empty()) return;
                forward(*frame);
            }
        } catch (nb::python_error &error) {
            try {
                answer_error(publisher, error);
            } catch (nb::python_error &) {
            }
        } catch (const std::exception &error) {
            try {
                answer_conversion_error(publisher, error);
            } catch (nb::python_error &) {
            }
        }
    }

    // The worker is started by the lane thread, not the loop, so the loop
    // answers from its first request on; one that cannot be started now is
    // started again for the first request (which reports the failure).
    void prepare() override {
        try {
            if (process.is_none()) start();
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) return;
            logger(kModule).attr("warning")("The worker process could not be started in advance: %s",
                                            nb::handle(error.type()).attr("__name__"));
        }
    }

    void interrupt(unsigned long) override {
        long worker = pid;
        if (worker > 0) ::kill(pid_t(worker), SIGINT);
    }
    void force() override {
        long worker = pid;
        if (worker > 0) ::kill(pid_t(worker), SIGKILL);
    }
    void close() override {
        try {
            end_worker();
        } catch (nb::python_error &) {
        }
    }
};

}  // namespace

std::shared_ptr<Server> zq::full_daemon::worker_process_server(nb::handle publisher, nb::handle command) {
    return std::make_shared<ProcessServer>(publisher, command);
}

zq::full_daemon::WorkerPipes zq::full_daemon::worker_pipes(nb::handle option) {
    auto [from_daemon, to_daemon] = unpack_to<2>(nb::str(option).attr("split")(","));
    WorkerPipes pipes;
    pipes.from_daemon = nb::cast<int>(imp("builtins.int")(from_daemon));
    pipes.to_daemon = nb::cast<int>(imp("builtins.int")(to_daemon));
    // programs the scanned code starts do not inherit the pipes (one left
    // running would keep the daemon from seeing this worker's end)
    for (int fd : {pipes.from_daemon, pipes.to_daemon})
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
    return pipes;
}

nb::object zq::full_daemon::pipe_publisher(int fd) {
    nb::object send = fn(
        nb::handle(), "send_json", Sig().a("obj").a("flags", nb::int_(0)).stars("kwargs"),
        [fd](nb::handle obj, nb::handle, nb::handle kwargs) {
            nb::object text = call_kw(imp("json.dumps"), nb::make_tuple(obj), kwargs).attr("encode")("utf-8");
            write_frame(fd, text);
        },
        {kModule, "send_json", "Hand one JSON reply to the daemon."});
    return kw_call(imp("types.SimpleNamespace"), {}, {{"send_json", send}});
}

// A KeyboardInterrupt between requests (the terminal's, or a stop that came
// late) is ignored.
void zq::full_daemon::serve_pipe(const WorkerPipes &pipes, Loop &loop) {
    while (true) {
        std::optional<std::string> frame;
        try {
            frame = read_frame(pipes.from_daemon);
        } catch (nb::python_error &error) {
            if (error.matches(PyExc_KeyboardInterrupt)) continue;
            throw;
        }
        if (!frame) return;
        try {
            nb::object request = imp("json.loads")(nb::bytes(frame->data(), frame->size()));
            serve_answering(request, loop, []() { return false; });  // a KeyboardInterrupt is answered as any error
        } catch (nb::python_error &) {
            // a frame that is no JSON, or an error the answer itself raised: the request is over either way
        }
        while (true) {
            try {
                write_frame(pipes.to_daemon, "", 0);
                break;
            } catch (nb::python_error &error) {
                if (error.matches(PyExc_KeyboardInterrupt)) continue;
                return;  // the daemon is gone
            }
        }
    }
}

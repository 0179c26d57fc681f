// The daemon's worker transport: the worker process that serves its long
// requests, and the pipes between the lane thread and that process, which
// carry the requests and the replies in frames.
#pragma once

#include "engine/daemons/full/daemon_support/request_serving.h"
#include "host/host.h"

#include <atomic>
#include <memory>

namespace zq::full_daemon {

// The worker process running now (0: none), for the watch of the editor,
// which ends it from a thread of its own.
extern std::atomic<long> running_worker;

// The lane thread's server in the daemon's program: each long request goes
// to a worker process started with `command` (this module's command line,
// to which the worker's pipes are added); its replies are published through
// `publisher` (the serial publisher).
std::shared_ptr<Server> worker_process_server(nb::handle publisher, nb::handle command);

// The two pipe ends a worker process is given (--worker-pipes READ,WRITE).
struct WorkerPipes {
    int from_daemon = -1, to_daemon = -1;
};

// The worker's ends, read from the option's text; programs the scanned code
// starts do not inherit them.
WorkerPipes worker_pipes(nb::handle option);

// A publisher that writes each reply as a frame to the daemon.
nb::object pipe_publisher(int fd);

// The worker process's loop: one request per frame until the daemon closes
// the pipe, each served with `loop`.
void serve_pipe(const WorkerPipes &pipes, Loop &loop);

}  // namespace zq::full_daemon

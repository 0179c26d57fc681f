// What the daemon's request loop (daemon.cpp) and its worker transport
// (worker_transport.cpp) both use: what the long requests are served with,
// how the lane thread serves them, and how a request that failed is
// answered. Defined in request_serving.cpp, below both: the loop and the
// transport call these and never each other.
#pragma once

#include "host/host.h"

#include <exception>
#include <functional>

namespace zq::full_daemon {

inline constexpr const char *kModule = "zorq_quorvel.engine.daemons.full.daemon";
inline constexpr double kStopGrace = 10.0;  // seconds

// What the long requests are served with, and the two maps they fill: the
// worker process's own, or in the in-process driver the lane thread's
// (strong references: that thread may outlive the driver's frame when it has
// to be left behind).
struct Loop {
    nb::dict scans, tests;
    nb::object scanner, repository, rca_recommender, telemetry, publisher;
};

// The queue of long requests between the loop and the lane thread (the loop's own).
struct Lane;

// How the lane thread serves the long requests.
struct Server {
    virtual ~Server() = default;
    // Readies what serves the requests, before the first is taken (lane thread); nothing escapes.
    virtual void prepare() {}
    // Serves one request and publishes its replies (lane thread); nothing escapes.
    virtual void serve(nb::handle request, Lane &lane) = 0;
    // Interrupts the request being served (any thread, the lane's mutex held).
    virtual void interrupt(unsigned long lane_thread) = 0;
    // The lane is done (lane thread).
    virtual void close() {}
    // The stop did not end the lane thread in time: end what holds it (loop thread).
    virtual void force() {}
};

// Whether a request's action is the named one.
bool is_action(nb::handle action, const char *name);

// An error's text with its secrets masked, and "Kind: text".
nb::str error_text(nb::python_error &error);
nb::object error_message(nb::python_error &error);

// Publishes a "request_failure" reply holding the text (masked).
void publish_request_failure(nb::handle publisher, nb::handle text);

// Answers a request whose reading or serving failed. A failure of the answer
// itself (the publisher refusing it) is logged; the loop goes on either way.
void answer_failure(nb::handle publisher, nb::handle message, nb::handle kind);
// Answers the error that escaped the reading or serving of a request.
void answer_error(nb::handle publisher, nb::python_error &error);
// Answers a value the native side could not convert.
void answer_conversion_error(nb::handle publisher, const std::exception &error);

// Serves one long request with the given components and answers whatever
// escapes its handler as its failure; nothing escapes (an error of the
// failure reply itself is dropped). `stopped` tells whether a
// KeyboardInterrupt is the daemon's stop.
void serve_answering(nb::handle request, Loop &loop, const std::function<bool()> &stopped);

}  // namespace zq::full_daemon

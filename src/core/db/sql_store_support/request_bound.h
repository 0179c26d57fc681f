// The bound of a request on a live connection to a database server: a
// server that stops answering in the middle of a statement (its processes
// stopped, a network path that drops everything) holds no caller longer
// than the request time-out.
#pragma once

#include "host/host.h"

namespace zq::sql_store {

// The text the driver error of a request cut at the request time-out
// starts with (read by the store's fault messages).
constexpr const char *kRequestTimeoutMark = "request time-out";

// Classes for psycopg2.connect's `connection_factory` and `cursor_factory`:
// subclasses of psycopg2's own connection and cursor whose requests to the
// server (a cursor's execute and executemany, the connection's commit and
// rollback, the pool's ping among them) wait at most `seconds` for the
// server's reply. At the bound the connection's socket is shut down: the
// waiting call ends with a psycopg2.OperationalError starting with
// kRequestTimeoutMark, the connection is closed (SQLAlchemy takes it as a
// lost connection and gives it up), and the next call connects again. The
// classes are made for each engine, so each keeps the bound read when its
// store was set up. Returns (connection class, cursor class).
std::pair<nb::object, nb::object> bounded_request_classes(double seconds);

}  // namespace zq::sql_store

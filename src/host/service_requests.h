// Requests to a language-model service, made the same way by every wrapper
// of a service and by the code-fix agent:
//
// - the switch ZORQ_LLM_ENABLED, read at every request: unset, empty, "0",
//   "false", "no" or "off" (any case) keep every model off, so no data
//   leaves the machine unless it is turned on on purpose;
// - one bound for the whole request, ZORQ_LLM_TIMEOUT seconds (default
//   120): connecting, every read and the client's own retries. The clients'
//   time-outs bound one read each (a service that sends one chunk a second
//   never trips them), so each request runs as the client's coroutine on one
//   event loop that a thread of this module keeps (the clients' pooled
//   connections stay valid between requests), under asyncio.wait_for: at the
//   bound it is cancelled, its connection closed, and the caller gets a
//   ValueError naming the setting. The caller's thread only waits, whether
//   or not it runs an event loop of its own;
// - the service key out of every failure: a failure's text has every run of
//   6 or more characters of the key masked (a service may repeat it whole,
//   split, lower-cased or spaced out) and its passwords hidden, and the error is raised without the client's exception
//   chained to it (that holds the key as the service sent it): it carries
//   the client error's kind (`service_error_kind`) and the service's status
//   (`status_code`, None when there was no answer).
#pragma once

#include "host/host.h"

#include <string>

namespace zq::service_requests {

// Whether ZORQ_LLM_ENABLED keeps every model off now.
bool models_switched_off();

// Raises ValueError saying that `who` sends nothing while the switch is off
// and how to turn it on; returns when the switch is on.
void refuse_when_switched_off(const std::string &who);

// ZORQ_LLM_TIMEOUT in seconds: a finite number above 0 and at most 1000000,
// 120 when unset or empty; any other value is refused naming the setting.
nb::object request_timeout();

// The client's coroutine `call(argument)` run to its end within `seconds`,
// its result returned. A failure is raised as ValueError(`message` followed
// by the client's error text), the runs of `key` masked; at the bound, a
// ValueError naming ZORQ_LLM_TIMEOUT. Exceptions that are not errors
// (KeyboardInterrupt) pass as they are, the request cancelled.
nb::object bounded_request(const std::string &message, nb::handle call, nb::handle argument, nb::handle seconds,
                           const std::string &key);

// A failure outside a request (making a client) raised the same way:
// ValueError(`message` and the error's text, the key's runs masked), no chain.
[[noreturn]] void raise_service_error(const std::string &message, nb::python_error &error, const std::string &key);

}  // namespace zq::service_requests

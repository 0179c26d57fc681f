// A sum of Python numbers as a plain addition.
#pragma once

#include "host/host.h"

namespace zq {

// 0 + a + b + ... from left to right, each step the interpreter's `+`, with
// no error compensation: the interpreter's own sum compensates the rounding
// of floats from CPython 3.12 on, so (0.7, 0.2, 0.1) sums to 1.0 there and to
// 0.9999999999999999 on 3.11; this one gives the latter everywhere. What `+`
// raises passes through.
inline nb::object plain_sum(nb::handle items) {
    nb::object total = nb::int_(0);
    for (nb::handle item : items) total = checked(PyNumber_Add(total.ptr(), item.ptr()));
    return total;
}

}  // namespace zq

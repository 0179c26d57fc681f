// Records a caller hands in as a tuple, read into named fields: a threshold
// pair (lower, upper), a pair of datasets, what a replaceable hook returns.
// Each shape has one reader (a struct and a function in the support header of
// its users) that calls record_fields, so a value of the wrong shape is
// refused in a sentence naming it, before any of its fields is used.
#pragma once

#include "host/host.h"

#include <array>
#include <string>
#include <vector>

namespace zq {

// repr(value), cut to a length a message can show.
std::string shown_value(nb::handle value);

// The items of `value` when it is a record of exactly `count` fields: any
// iterable but text, bytes or a dict (whose keys are no fields). Anything
// else is refused as "<what> must be <shape>; got <repr of value>.": a
// TypeError for a value that is no such iterable, a ValueError for another
// number of items. Errors the value raises while iterated pass through.
std::vector<nb::object> record_fields(nb::handle value, size_t count, const std::string &what, const char *shape);

// The first `count` items of a record of `count` fields or more, the rest not
// read (a record may carry a note after its fields); refused as record_fields
// refuses, and with fewer items.
std::vector<nb::object> leading_record_fields(nb::handle value, size_t count, const std::string &what,
                                              const char *shape);

// The same into named locals:
//   auto [lower, upper] = record_fields<2>(interval, "The threshold interval of accuracy", "a pair (lower, upper)");
template <size_t N>
std::array<nb::object, N> record_fields(nb::handle value, const std::string &what, const char *shape) {
    std::vector<nb::object> items = record_fields(value, N, what, shape);
    std::array<nb::object, N> named;
    for (size_t field = 0; field < N; ++field) named[field] = std::move(items[field]);
    return named;
}

}  // namespace zq

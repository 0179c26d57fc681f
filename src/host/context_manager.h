// Context managers from C++: a block that runs `enter` on the way in and
// `leave` on every way out.
//
//   generator_block(enter, leave)  the body of a contextlib.contextmanager
//                                  function, as the generator
//                                  "try: value = enter(); yield value; finally: leave()"
//   context_block(enter, leave)    an object with __enter__ / __exit__, for a
//                                  `with` statement without contextlib; leave
//                                  receives the block's exception (None on
//                                  a normal exit) and never suppresses it
//
//   with_block(manager, body)      a `with` statement written in C++: enters
//                                  `manager`, runs body(value), and leaves it
//                                  with the real exception on a failure, as
//                                  the interpreter does (a true result of
//                                  __exit__ suppresses the exception; the
//                                  block then returns None)
//
// The types are registered once, by the top-level init.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace nb = nanobind;

namespace zq {

using BlockEnter = std::function<nb::object()>;
using BlockLeave = std::function<void()>;
using BlockLeaveWithError = std::function<void(nb::handle error)>;

nb::object generator_block(BlockEnter enter, BlockLeave leave);
nb::object context_block(BlockEnter enter, BlockLeaveWithError leave);

using WithBody = std::function<nb::object(nb::handle value)>;
nb::object with_block(nb::handle manager, const WithBody &body);

// Registers the block types in the top-level module (called once by its init).
void register_context_manager_types(nb::module_ &top);

}  // namespace zq

// Random identifiers made natively.
#pragma once

#include "host/host.h"

namespace zq {

// A new random uuid.UUID of version 4, as uuid.uuid4() returns it: the same
// class, fields and safety marker, from the operating system's random
// source. Records made by the thousand (one per captured value) take their
// identifiers here: uuid.uuid4 asks the kernel for 16 bytes on every call
// and builds the value in Python, which costs more than the rest of a
// record. The bytes are read in blocks; a forked child never hands out
// bytes its parent read.
nb::object random_uuid4();

}  // namespace zq

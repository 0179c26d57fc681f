// The docstrings of the snapshot's scan operations: what each one measures,
// its parameters with the defaults of its own signature, and the three frames
// it returns. The parameter lines are made from the bound signature, so a
// default shown in help() is always the one the call uses.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::scan_documentation {

// The docstring of the scan operation `name` bound with `sig`; `given` (or
// nullptr) is a summary written at the binding, used when the table of
// summaries has none for `name`.
std::string compose(const char *name, const Sig &sig, const char *given);

}  // namespace zq::scan_documentation

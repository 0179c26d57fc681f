// Code scanner, the installation's folders: the paths whose files are never
// user code, and the listing of their Python files that fills a scanner's
// user-code cache.
#pragma once

#include "host/host.h"

namespace zq::code_scanner {

// The site folders and the interpreter's own paths, a new set each call.
nb::set module_paths_to_skip();
// Sets the entry of every Python file under `paths` (Path(p).glob("**/*.py")
// of each) and of the frozen modules' pseudo files in `cache` to False.
void fill_user_code_cache(nb::handle cache, nb::handle paths);
// Starts listing the Python files of module_paths_to_skip() on threads of
// their own, so that the first scanner's fill_user_code_cache finds them
// listed or being listed instead of walking them itself. Called when the
// scanner's package is imported; later calls do nothing.
void list_skip_folders_early();

}  // namespace zq::code_scanner

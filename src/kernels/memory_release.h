// Handing freed memory back to the system.
//
// The C library keeps the blocks a program frees for its later requests, in
// one pool per thread that allocated them: the tables a search fills on the
// worker threads stay with the process after they are freed, each worker's
// pool as large as the largest it ever held, so a long search's resident
// memory grows well past what it holds at any moment. A search calls
// release_free_memory once its large tables of a step are freed.
//
// Pure C++: safe to call without the interpreter lock.
#pragma once

namespace zq::kernels {

// Returns the free pages of every allocation pool to the system (glibc's
// malloc_trim; nothing elsewhere).
void release_free_memory() noexcept;

}  // namespace zq::kernels

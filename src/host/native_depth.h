// A bound on native recursion that follows the interpreter's recursion limit.
#pragma once

#include "host/host.h"

namespace zq {

// Entered once per level of a recursion that runs through native code, with
// Py_EnterRecursiveCall. From CPython 3.12 on that call counts against a fixed
// C limit, not against sys.setrecursionlimit, so a deep native recursion can
// exhaust the thread's stack (and end the process) before it raises; this
// guard also raises RecursionError once the depth on this thread passes
// sys.getrecursionlimit(), as 3.11 does.
class NativeDepth {
public:
    explicit NativeDepth(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
        if (++depth() > limit()) {
            --depth();
            Py_LeaveRecursiveCall();
            raise(nb::handle(PyExc_RecursionError), std::string("maximum recursion depth exceeded") + where);
        }
    }
    ~NativeDepth() {
        --depth();
        Py_LeaveRecursiveCall();
    }
    NativeDepth(const NativeDepth &) = delete;
    NativeDepth &operator=(const NativeDepth &) = delete;

private:
    static long &depth() {
        thread_local long level = 0;
        return level;
    }
    static long limit() { return nb::cast<long>(imp("sys.getrecursionlimit")()); }
};

}  // namespace zq

// Version-4 UUIDs from blocks of the kernel's random bytes.
#include "host/random_ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zq {
namespace {

// The unread part of the last block. Only touched with the GIL held.
struct RandomBlock {
    unsigned char bytes[4096];
    size_t next = sizeof(bytes);  // nothing left
};
RandomBlock block;

// A child starts with nothing buffered: its parent may hand out the same bytes.
void forget_block() { block.next = sizeof(block.bytes); }

// Fills the block from the kernel; false when the kernel gives nothing.
bool refill() {
    static bool registered = pthread_atfork(nullptr, nullptr, forget_block) == 0;
    if (!registered) return false;  // without the fork guard, read every time
    size_t filled = 0;
    while (filled < sizeof(block.bytes)) {
        ssize_t got = getrandom(block.bytes + filled, sizeof(block.bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += (size_t)got;
    }
    block.next = 0;
    return true;
}

// 16 random bytes: from the block, else (no getrandom, no fork guard) from os.urandom.
void random_bytes(unsigned char out[16]) {
    if (block.next + 16 > sizeof(block.bytes) && !refill()) {
        nb::bytes fresh = nb::borrow<nb::bytes>(imp("os.urandom")(16));
        std::memcpy(out, fresh.c_str(), 16);
        return;
    }
    std::memcpy(out, block.bytes + block.next, 16);
    std::memset(block.bytes + block.next, 0, 16);
    block.next += 16;
}

}  // namespace

nb::object random_uuid4() {
    unsigned char bytes[16];
    random_bytes(bytes);
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    nb::object number = checked(_PyLong_FromByteArray(bytes, 16, /*little_endian=*/0, /*is_signed=*/0));
    // what UUID.__init__ ends with: both slots set past the class's own
    // __setattr__ (the import cache holds both objects for the process)
    static PyObject *int_name = PyUnicode_InternFromString("int");
    static PyObject *safe_name = PyUnicode_InternFromString("is_safe");
    static PyObject *uuid_class = imp("uuid.UUID").ptr();
    static PyObject *unknown_safety = imp("uuid.SafeUUID.unknown").ptr();
    static PyObject *no_arguments = PyTuple_New(0);
    if (!int_name || !safe_name || !no_arguments) throw nb::python_error();
    nb::object value = checked(PyBaseObject_Type.tp_new((PyTypeObject *)uuid_class, no_arguments, nullptr));
    if (PyObject_GenericSetAttr(value.ptr(), int_name, number.ptr()) < 0) throw nb::python_error();
    if (PyObject_GenericSetAttr(value.ptr(), safe_name, unknown_safety) < 0) throw nb::python_error();
    // immutable, its slots a number and the safety marker: it can be in no
    // reference cycle, so the cycle collector need not walk it (uuid4's own
    // values are walked only because the class has no way to say so)
    PyObject_GC_UnTrack(value.ptr());
    return value;
}

}  // namespace zq

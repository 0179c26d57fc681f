// Context managers from C++ (see context_manager.h).
#include "host/context_manager.h"

#include "host/errors.h"

namespace zq {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// ------------------------------------------------------------ generator blocks
//
// The object behaves as the generator "try: <enter>; yield value; finally:
// <leave>" does: the code up to the yield runs on the first next(), the
// clean-up on the second next(), on throw() (the exception then continues
// unchanged) and on close().
struct GeneratorBlock {
    BlockEnter enter;
    BlockLeave leave;
    enum State { Ready, Suspended, Done } state = Ready;

    GeneratorBlock() = default;
    GeneratorBlock(GeneratorBlock &&other) noexcept
        : enter(std::move(other.enter)), leave(std::move(other.leave)), state(other.state) {
        other.state = Done;
    }
    GeneratorBlock(const GeneratorBlock &) = delete;
    // A suspended generator that is collected runs its clean-up, as the
    // interpreter's generators do; an error there is reported, not raised.
    ~GeneratorBlock() {
        if (state != Suspended || !leave || !Py_IsInitialized() || interpreter_finalizing()) return;
        state = Done;
        try {
            leave();
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("a block that was never left");
        } catch (...) {
        }
    }

    // Runs the clean-up if the block is suspended; the block is done after.
    void finish() {
        bool suspended = state == Suspended;
        state = Done;
        if (suspended) leave();
    }
};

nb::object block_next(GeneratorBlock &block) {
    switch (block.state) {
        case GeneratorBlock::Ready: {
            block.state = GeneratorBlock::Done;  // a failing start finishes the generator
            nb::object value = block.enter();
            block.state = GeneratorBlock::Suspended;
            return value;
        }
        case GeneratorBlock::Suspended:
            block.finish();
            throw nb::stop_iteration();
        default:
            throw nb::stop_iteration();
    }
}

nb::object block_send(GeneratorBlock &block, nb::handle value) {
    if (block.state == GeneratorBlock::Ready && !value.is_none())
        raise_type_error("can't send non-None value to a just-started generator");
    return block_next(block);
}

// Raises `exception` again with the traceback `traceback` (or its own).
[[noreturn]] void raise_again(nb::handle exception, nb::handle traceback) {
    nb::object kept = nb::borrow(traceback);
    if (!kept.is_valid() || kept.is_none()) kept = nb::steal(PyException_GetTraceback(exception.ptr()));
    if (kept.is_valid() && kept.is_none()) kept = nb::object();
    PyErr_Restore(nb::borrow(exception.type()).release().ptr(), nb::borrow(exception).release().ptr(),
                  kept.is_valid() ? kept.release().ptr() : nullptr);
    throw nb::python_error();
}

// throw(typ[, val[, tb]]) as generators take it (contextlib passes either
// the type, the instance and the traceback, or the instance alone).
nb::object block_throw(GeneratorBlock &block, nb::handle type, nb::handle value, nb::handle traceback) {
    nb::object exception;
    if (value.is_valid() && !value.is_none())
        exception = nb::borrow(value);
    else if (PyExceptionInstance_Check(type.ptr()))
        exception = nb::borrow(type);
    else if (PyExceptionClass_Check(type.ptr()))
        exception = nb::borrow(type)();
    if (!exception.is_valid() || !PyExceptionInstance_Check(exception.ptr())) {
        nb::str message = nb::str("exceptions must be classes or instances deriving from BaseException, not {}")
                              .format(nb::borrow(type.type()).attr("__name__"));
        PyErr_SetObject(PyExc_TypeError, message.ptr());
        throw nb::python_error();
    }
    block.finish();  // an error of the clean-up replaces the thrown exception
    raise_again(exception, traceback);
}

// ------------------------------------------------------------ context blocks

struct ContextBlock {
    BlockEnter enter;
    BlockLeaveWithError leave;
    bool entered = false;
};

nb::object context_enter(ContextBlock &block) {
    if (block.entered) raise(PyExc_RuntimeError, "This block is already entered; a block is entered once.");
    nb::object value = block.enter();
    block.entered = true;
    return value;
}

bool context_exit(ContextBlock &block, nb::handle error) {
    if (!block.entered) return false;
    block.entered = false;
    block.leave(error);
    return false;  // the block's exception continues
}

}  // namespace

nb::object generator_block(BlockEnter enter, BlockLeave leave) {
    GeneratorBlock block;
    block.enter = std::move(enter);
    block.leave = std::move(leave);
    return nb::cast(std::move(block), nb::rv_policy::move);
}

nb::object context_block(BlockEnter enter, BlockLeaveWithError leave) {
    ContextBlock block{std::move(enter), std::move(leave)};
    return nb::cast(std::move(block), nb::rv_policy::move);
}

nb::object with_block(nb::handle manager, const WithBody &body) {
    // the special methods are looked up on the type, as the statement does
    nb::object kept = nb::borrow(manager);
    nb::handle manager_type = kept.type();
    nb::object leave = manager_type.attr("__exit__");
    nb::object value = manager_type.attr("__enter__")(kept);
    nb::object result;
    try {
        result = body(value);
    } catch (nb::python_error &error) {
        // an exception raised in C++ that met no Python frame has no traceback yet: __exit__ gets None
        nb::object type = nb::borrow(error.type()), exception = nb::borrow(error.value()),
                   traceback = error.traceback().is_valid() ? nb::borrow(error.traceback()) : nb::none();
        if (truthy(leave(kept, type, exception, traceback))) return nb::none();
        error.restore();
        throw nb::python_error();
    } catch (const std::exception &error) {
        // a C++ failure reaches the manager as the exception the binding will raise
        nb::object exception = nb::handle(PyExc_RuntimeError)(nb::str(error.what()));
        if (truthy(leave(kept, nb::handle(PyExc_RuntimeError), exception, nb::none()))) return nb::none();
        throw;
    }
    leave(kept, nb::none(), nb::none(), nb::none());
    return result;
}

void register_context_manager_types(nb::module_ &top) {
    nb::class_<GeneratorBlock>(top, "_GeneratorBlock", "The body of a generator-based context manager.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](GeneratorBlock &block) { return block_next(block); })
        .def("send", [](GeneratorBlock &block, nb::handle value) { return block_send(block, value); },
             nb::arg("value").none())
        .def("throw",
             [](GeneratorBlock &block, nb::handle type, nb::handle value, nb::handle traceback) {
                 return block_throw(block, type, value, traceback);
             },
             nb::arg("typ").none(), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
        .def("close", [](GeneratorBlock &block) { block.finish(); });
    nb::class_<ContextBlock>(top, "_ContextBlock", "A block with __enter__ and __exit__.")
        .def("__enter__", [](ContextBlock &block) { return context_enter(block); })
        .def("__exit__",
             [](ContextBlock &block, nb::handle, nb::handle error, nb::handle) { return context_exit(block, error); },
             nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("traceback").none());
}

}  // namespace zq

// Code scanner, the tracer's state: the per-scan caches of one engine (plans of code objects and lines, call-site
// digests and walks), the tracer object, and the frame and value accessors every part uses.
#pragma once

#include "engine/implementations/scanner/code_scanner_support/cpython_frames.h"
#include "host/host.h"

#include <frameobject.h>

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace zq::code_scanner {

struct PairHash {
    size_t operator()(const std::pair<PyObject *, long> &key) const {
        return std::hash<void *>()(key.first) * 31 + std::hash<long>()(key.second);
    }
};
struct PointerPairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &key) const {
        return std::hash<void *>()(key.first) * 31 + std::hash<void *>()(key.second);
    }
};
struct DigestKey {
    PyObject *code;
    long lasti, lineno;
    bool operator==(const DigestKey &other) const {
        return code == other.code && lasti == other.lasti && lineno == other.lineno;
    }
};
struct DigestHash {
    size_t operator()(const DigestKey &key) const {
        return (std::hash<void *>()(key.code) * 31 + std::hash<long>()(key.lasti)) * 31 + std::hash<long>()(key.lineno);
    }
};

// What the tracer does with the frames of one code object, decided the first
// time the code object is seen: whether it is user code (its lines are traced
// and returns into it captured), whether it is a tracked model method, and
// whether it is a lambda (whose lines record nothing once its file is parsed).
struct CodePlan {
    int user = -1;  // unknown until a hook first asks
    bool tracked = false;
    bool lambda = false;
    bool watched = false;  // its line events are enabled (monitored scans)
    // How a return of None from this code into user code finds the callee's
    // `self` and `kwargs` (monitored scans that evaluate frames, see
    // monitoring.cpp): 1 read as the frame starts (each is an argument the
    // code never rebinds, or a name it never binds, slot -1), 0 from the
    // frame itself at its return event; -1 until asked.
    signed char receivers = -1;
    int self_slot = -1, kwargs_slot = -1;
    bool return_events = false;  // its return and yield events are enabled (monitored scans)
    // The jumps of this code found to go back to the line they are on, by
    // the offsets they jump from and to (monitored scans): they come again,
    // every other jump is not reported after its first.
    std::vector<std::pair<long, long>> line_jumps;
    nb::object filename;  // the frame file name, as _get_filename_from_frame gives it
    nb::object parser;    // the parser of that file, once the file is parsed
    Py_ssize_t unparsed_at = -1;  // the number of parsed files when the file was last found unparsed
    nb::object code;              // the code object, held while it is a key of the plans
};

// The statement that owns one line of a parsed file, and whether it assigns
// a comprehension or a lambda (a line whose calls and lines record nothing).
struct LinePlan {
    nb::object node;
    bool comprehension = false;
    int tuple_return = -1;  // whether the statement assigns a tuple element-wise; unknown until a return asks
    nb::object info;        // parse_node_info of the statement, once a return asks
    // the first name of the first parent of `info` that has names, or None;
    // invalid until a return asks
    nb::object first_parent_name;
};

// Per-scan caches of one engine. Code objects used as keys are held, so an
// address is never reused by another code object while it is a key.
struct TracerState {
    nb::object engine;          // the engine being run, held for the scan
    nb::object previous_trace;  // the callable Bdb.run installed, kept alive until the scan ends
    bool started = false;       // the first call event (the scanned module) has been seen
    bool native_call = true, native_line = true, native_return = true;
    // whether the engine's class keeps the return capture's own steps (the
    // capture reaches them directly then, else through the engine's methods)
    bool native_capture_return = true, native_data_state = true, native_func_stack = true;
    // whether it keeps the user-code test and the frame file name (read directly then)
    bool native_user_code = false, native_filename = false;
    bool own_engine_class = false;  // the engine is of the scanner's own class, not a subclass
    // The frame whose call-site stack a line event walked last, until its
    // next call event or its return, and the number of parsed files then
    // (see walked_frame in capture.cpp); never read through, only
    // compared.
    PyObject *walked_frame = nullptr;
    Py_ssize_t walked_parsed_files = -1;
    // For a frame whose variables live in a dictionary (module code): that
    // dictionary's items then, in its order, the function of the line, the
    // store's index, its count of changes and the number of kept-back states.
    PyObject *walked_variables = nullptr;
    std::vector<std::pair<PyObject *, PyObject *>> walked_items;
    nb::object walked_function;
    PyObject *walked_index = nullptr;
    uint64_t walked_store_version = 0;
    size_t walked_deferred = 0;
    std::unordered_map<PyObject *, CodePlan> plans;
    // The most code objects a scan of this process planned, which the next
    // scan's plans are sized for at its first plan: a scan meets most of the
    // code the one before met (library code first of all).
    static inline size_t planned_before = 0;
    // A direct-mapped cache in front of `plans`: most events come from a few
    // code objects, and the frame gate asks for two plans per frame. Entries
    // point into `plans`, whose nodes stay put until clear() empties both,
    // and copy what the gate reads of a plan, so the gate reads no plan
    // (code_is_user keeps the copy current).
    struct PlanSlot {
        PyObject *code = nullptr;
        CodePlan *plan = nullptr;
        signed char user = -1;
        bool tracked = false;
    };
    static constexpr size_t plan_slots = 4096;
    std::vector<PlanSlot> recent_plans = std::vector<PlanSlot>(plan_slots);
    std::unordered_map<std::pair<PyObject *, long>, LinePlan, PairHash> lines;  // (code object, line) once parsed
    std::unordered_map<PyObject *, nb::object> held_codes;
    std::unordered_map<std::pair<PyObject *, long>, nb::object, PairHash> function_names;  // (code object, line)
    // What is known of one instruction of a code object: its line, and,
    // once asked, the function that holds the line and the line's plan
    // (entries of `function_names` and `lines`, which stay put until
    // clear() empties all three). A line event finds all three in one look.
    struct InstructionFacts {
        long line = -1;
        const nb::object *function = nullptr;
        LinePlan *plan = nullptr;
    };
    std::unordered_map<std::pair<PyObject *, long>, InstructionFacts, PairHash> instructions;  // (code object, instruction)
    // The entry of `instructions` found last: the checks of one event ask for it several times.
    std::pair<PyObject *, long> last_instruction{nullptr, -1};
    InstructionFacts *last_facts = nullptr;
    std::unordered_map<DigestKey, nb::object, DigestHash> digests;
    // "function,digest" stack elements by (function name, digest), both held
    struct Element {
        nb::object name, digest, text;
    };
    std::unordered_map<std::pair<PyObject *, PyObject *>, Element, PointerPairHash> elements;
    // The call-site stack of a walk, by the code object and instruction of
    // the frame it started from. A stack follows from the code objects and
    // instructions of the frames the walk went through (their lines, function
    // names and digests do, while the set of parsed files stays as it was):
    // a walk that meets the same ones gives the same stack and adds the same
    // names to the engine's user functions.
    struct StackWalk {
        std::vector<std::pair<PyObject *, long>> frames;  // from the first caller up, as the walk met them
        bool bottom = false;          // the last of them has no caller (else the walk stopped on the names)
        Py_ssize_t parsed_files = -1;  // the number of parsed files the names were read with
        std::vector<nb::object> names;  // the names the walk added, in order
        nb::object added_to;            // the user functions they were added to last
        nb::object stack;
    };
    std::unordered_map<std::pair<PyObject *, long>, StackWalk, PairHash> walks;
    // The call-site stacks of the frames of the chain that called the frame
    // whose stack was made last, outermost first, each one frame above the
    // one before it where `extends_previous` (its stack is the previous
    // one's with one element more, or "main" alone), so a frame's stack is
    // made from its caller's in a step whatever the depth. The frames are
    // held: an entry stands for one run of its frame, whose callers do not
    // change while it runs (a generator's frame, resumed from anywhere, gets
    // no entry). Entries past the caller of a frame whose stack is made are
    // dropped then, so the finished frames kept are those of one chain.
    struct FrameStack {
        nb::object frame;
        nb::object function;  // the function of the frame's line the stack was made with
        Py_ssize_t parsed_files = -1;
        nb::object stack;
        bool extends_previous = false;
        bool stops_at_previous = false;  // "main" above "main": the walk stopped at the previous frame
        std::vector<nb::object> names;  // the walk's names, for an entry that extends none
        nb::object added_to;            // the user functions its names were all added to
    };
    std::vector<FrameStack> frame_stacks;
    // The queue of single assignments of a tuple line, one per frame: it
    // belongs to that line of that frame, so returns captured elsewhere (in a
    // function called from one element) leave it alone.
    struct TupleQueue {
        nb::object frame;
        long line;
        nb::object queue;
    };
    std::unordered_map<PyObject *, TupleQueue> tuple_queues;
    // Set while the values of a return that hands back several data objects
    // at once (the pieces of a split) are captured: each then descends from
    // the inputs it holds the columns of (see capture.cpp).
    bool capturing_pieces = false;
    // The native trace function's entry points, for the parts below it that
    // hand it events (the frame gate, monitored scans): set by the trace
    // function when it takes a thread over.
    int (*trace_event)(PyObject *tracer, PyFrameObject *frame, int what, PyObject *argument) = nullptr;
    int (*hook_failed)(int what, nb::handle frame) = nullptr;
    // Set while the scan's events come from the interpreter's monitoring
    // (CPython 3.12 and later) instead of the trace function.
    bool monitoring = false;
    PyThreadState *thread = nullptr;  // the thread running the scanned program
    // The interpreter frame depths of the running user frames, outermost
    // first: a frame returns into user code when the deepest of them lies
    // right under it.
    std::vector<int> user_depths;
    // Whether the scan takes the returns of other code into user code from a
    // frame evaluation function of its own (see monitoring.cpp) instead of
    // return events, and whether that function is installed now (it is
    // while a user frame runs on top of the scan's thread).
    bool evaluates_frames = false, evaluation_installed = false;
    int evaluated_frames = 0;  // the frames that function evaluates, nested, now
    bool return_events = false;  // the engine asks for return events (the class's _return_events)
    std::vector<nb::object> instrumented;  // the code objects given local events
    // The keyword arguments of a CALL instruction, by (code object, instruction).
    std::unordered_map<std::pair<PyObject *, long>, Py_ssize_t, PairHash> keyword_counts;
    // How a value returned into user code is treated, by type, where its type
    // decides it (see returned_kind in capture.cpp): looked at value by value,
    // walked into, or passed over. The type is held.
    enum class ReturnedKind : char { each, walked, passed };
    struct ReturnedType {
        ReturnedKind kind;
        nb::object type;
    };
    std::unordered_map<PyTypeObject *, ReturnedType> returned_kinds;
    // A direct-mapped cache in front of it (the types of a program's values
    // are few): a type and its kind, the type held by `returned_kinds`.
    struct RecentKind {
        PyTypeObject *type = nullptr;
        ReturnedKind kind = ReturnedKind::each;
    };
    static constexpr size_t kind_slots = 64;
    std::array<RecentKind, kind_slots> recent_kinds{};
    RecentKind &kind_slot(PyTypeObject *type) {
        auto address = reinterpret_cast<uintptr_t>(type);
        return recent_kinds[((address >> 4) ^ (address >> 10)) & (kind_slots - 1)];
    }
    // Set by scan(): the scan may keep library frames off the tracing path
    // (CPython 3.11, see "gated frames" below).
    bool may_gate = false;
    // Data states made from returns into user code that have no name and
    // link to no recorded state but the states of variables the statement
    // reads (a per-group temporary of a lambda, a column taken to compute
    // another: `frame["value"]` of `frame["value"].rolling(8).mean()`):
    // kept back unfiled, in the order they were made, with the parents their
    // links go to, until the scan asks for their objects. A lookup by the
    // object files its states, each at the place in the store's order it
    // would have had; a query that reads the store in its order files them
    // all; at the scan's end the rest are dropped, as the scan drops every
    // nameless state then. Their records read nothing of the data when made.
    // Set by scan() (`may_defer`) for its own engine and store classes only.
    struct DeferredState {
        nb::object value, kind, line, node, stack, function_name;
        std::vector<nb::object> parents;  // linked once filed, in this order
        Py_ssize_t stored_before = 0;  // the states made before it that were in the store then
        bool filed = false;
    };
    bool may_defer = false;
    nb::object deferred_results;  // the store they are filed into
    std::vector<DeferredState> deferred;
    std::unordered_multimap<PyObject *, size_t> deferred_by_value;  // the unfiled ones, by object
    std::vector<size_t> filed_deferred;  // the filed ones, in increasing order
    bool is_deferred(PyObject *value) const { return !deferred_by_value.empty() && deferred_by_value.count(value); }
    // The last walk of a namespace dictionary's variables (module code) by a
    // line capture, under a call-site stack, with the store's version, index
    // and deferred states as they were when it ended (see recorded_variables
    // in capture.cpp). Its entries are compared by address only, never read
    // through.
    struct NamespaceWalk {
        nb::object variables, stack, index;
        uint64_t store_version = 0;
        size_t deferred = 0;
        std::vector<std::pair<PyObject *, PyObject *>> items;
    };
    NamespaceWalk namespace_walk;
    // The store's identity index as the hooks last read it, with the store
    // and its change count then (see recorded_index in capture.cpp).
    nb::object index_results, index;
    uint64_t index_version = 0;
    // The addresses that index's keys name, for lookups without an integer
    // object made per look: made once the lookups under one version of the
    // index outnumber its keys (so that making it costs at most the lookups
    // it saves), and made again after the index changed.
    struct IndexAddresses {
        nb::object index;
        uint64_t version = 0;
        size_t lookups = 0;
        bool made = false;
        // open addressing over the addresses, at most half full (null: empty slot)
        std::vector<const void *> slots;
        size_t mask = 0;
        static size_t slot_of(const void *address, size_t mask) {
            return (size_t)(((uintptr_t)address >> 4) * 0x9E3779B97F4A7C15ull >> 17) & mask;
        }
        void clear() {
            slots.clear();
            mask = 0;
        }
        void make(size_t count) {
            size_t size = 16;
            while (size < 2 * count) size *= 2;
            slots.assign(size, nullptr);
            mask = size - 1;
        }
        void insert(const void *address) {
            size_t at = slot_of(address, mask);
            while (slots[at] && slots[at] != address) at = (at + 1) & mask;
            slots[at] = address;
        }
        bool contains(const void *address) const {
            if (slots.empty()) return false;
            for (size_t at = slot_of(address, mask);; at = (at + 1) & mask) {
                if (slots[at] == address) return true;
                if (!slots[at]) return false;
            }
        }
    };
    IndexAddresses index_addresses;
    // The call-site stack a call or line capture last found for a frame,
    // with the number of parsed files and the function of the frame's line
    // then. It holds while no other call event came since: the frame is still
    // the one it was found for (every frame that starts or resumes traced has
    // one), and its callers stand where they stood. Never read through.
    PyObject *line_stack_frame = nullptr;
    Py_ssize_t line_stack_parsed = -1;
    nb::object line_stack, line_stack_function;
    // The objects the variables of a function frame held when they were last
    // found holding nothing recorded or kept back (see holds_recorded_in_place
    // in capture.cpp), with the store's index, its count of changes and the
    // number of kept-back states then. While those stay, an object at one of
    // these addresses is still not recorded: the store holds what it records,
    // so an object recorded since would have changed the count. Compared only.
    struct FailedVariables {
        nb::object index;
        uint64_t store_version = 0;
        size_t deferred = 0;
        std::vector<PyObject *> values;
    };
    FailedVariables failed_variables;

    void clear() {
        started = false;
        walked_frame = nullptr;
        walked_function = nb::object();
        walked_items.clear();
        index_results = index = nb::object();
        index_version = 0;
        index_addresses = IndexAddresses();
        user_depths.clear();
        evaluates_frames = evaluation_installed = false;
        evaluated_frames = 0;
        instrumented.clear();
        if (plans.size() > planned_before) planned_before = plans.size();
        plans.clear();
        std::fill(recent_plans.begin(), recent_plans.end(), PlanSlot{});
        lines.clear();
        instructions.clear();
        last_instruction = {nullptr, -1};
        last_facts = nullptr;
        function_names.clear();
        digests.clear();
        elements.clear();
        walks.clear();
        frame_stacks.clear();
        held_codes.clear();
        tuple_queues.clear();
        capturing_pieces = false;
        returned_kinds.clear();
        recent_kinds.fill(RecentKind{});
        keyword_counts.clear();
        deferred.clear();
        deferred_by_value.clear();
        filed_deferred.clear();
        deferred_results = nb::object();
        namespace_walk = NamespaceWalk();
        line_stack_frame = nullptr;
        line_stack = nb::object();
        line_stack_function = nb::object();
        failed_variables = FailedVariables();
    }
    PlanSlot &slot_of(PyObject *code) {
        auto address = reinterpret_cast<uintptr_t>(code);
        return recent_plans[((address >> 4) ^ (address >> 16)) & (plan_slots - 1)];
    }
    void fill_slot(PyObject *code, CodePlan &plan) {
        slot_of(code) = {code, &plan, (signed char)plan.user, plan.tracked};
    }
    // The slot of a code object already planned, filled from `plans` on a
    // miss; null when the code object is not planned.
    PlanSlot *find_slot(PyObject *code) {
        PlanSlot &slot = slot_of(code);
        if (slot.code == code) return &slot;
        auto found = plans.find(code);
        if (found == plans.end()) return nullptr;
        fill_slot(code, found->second);
        return &slot;
    }
    // The plan of a code object already planned, or null.
    CodePlan *find_plan(PyObject *code) {
        PlanSlot *slot = find_slot(code);
        return slot ? slot->plan : nullptr;
    }
    // A copy of the slot of a code object (a later lookup may refill the
    // slot), empty (no code object) when it is not planned.
    PlanSlot gate_view(PyObject *code) {
        PlanSlot *slot = find_slot(code);
        return slot ? *slot : PlanSlot{};
    }
    void hold(PyObject *code) {
        if (!held_codes.count(code)) held_codes.emplace(code, nb::borrow(code));
    }
};


// The tracer class once made: every trace event checks its object against it.
extern PyTypeObject *tracer_class;

// What the scanner's module hands the parts below it each time it is made:
// its own engine class (DebuggerImplementation), with whose class and
// methods an engine's are compared, and the name of its logger.
struct ScannerModule {
    PyObject *engine_class = nullptr;  // held by the module
    const char *logger_name = nullptr;
};
extern ScannerModule scanner_module;

constexpr const char *hook_refusal = "A scanner hook is called with a frame.";
constexpr const char *trace_refusal = "A trace function is called with a frame.";

nb::object factory();

bool is_tracer(nb::handle value);
nb::object tracer_of(nb::handle engine);
inline TracerState &tracer_state(nb::handle tracer) { return *nb::inst_ptr<TracerState>(tracer); }
nb::handle interned(const char *name);
inline nb::object attr_of(nb::handle object, const char *name) { return checked(PyObject_GetAttr(object.ptr(), interned(name).ptr())); }
// The engine's attributes its hooks read on every event: its scan results,
// its parsers by file name and its user functions (see own_attribute).
nb::object results_of(nb::handle engine);
nb::object parsers_of(nb::handle engine);
nb::object user_functions_of(nb::handle engine);
// Drops what those reads kept of a scanning engine (called when a scan ends).
void forget_engine_attributes();
inline PyFrameObject *frame_of(nb::handle frame, const char *refusal = hook_refusal) {
    if (!PyFrame_Check(frame.ptr())) raise_type_error(refusal);
    return (PyFrameObject *)frame.ptr();
}
inline nb::object code_of(nb::handle frame) { return nb::steal((PyObject *)PyFrame_GetCode(frame_of(frame))); }
inline nb::object back_of(nb::handle frame) {
    PyObject *back = (PyObject *)PyFrame_GetBack(frame_of(frame));
    return back ? nb::steal(back) : nb::none();
}
inline long line_of(nb::handle frame) { return PyFrame_GetLineNumber(frame_of(frame)); }
inline long lasti_of(nb::handle frame) { return PyFrame_GetLasti(frame_of(frame)); }
inline nb::object locals_of(nb::handle frame) { return attr_of(frame, "f_locals"); }
bool has_attribute(nb::handle value, const char *name);
bool classifier_shaped(nb::handle value);
bool is_data(nb::handle engine, nb::handle value);
bool is_captured(nb::handle engine, nb::handle value);
bool is_captured_among(nb::handle data_types, nb::handle value);
nb::object local_or_none(nb::handle locals, const char *name);

// The variables of a frame, each name and value held, in the order of the
// frame's code (that of f_locals where the code binds them in that order),
// unbound ones left out.
using FrameVariables = std::vector<std::pair<nb::object, nb::object>>;
// Reads them in place where that reads as f_locals would (CPython 3.12 and
// 3.13, a function frame with no name set through f_locals that the code has
// no variable for); false, and nothing read, where f_locals is to be read.
bool read_variables_in_place(PyFrameObject *frame, PyCodeObject *code, FrameVariables &variables);
// Whether some variable of the frame, read in place as read_variables_in_place
// reads them, passes `test`: 1 or 0; -1, and nothing tested, where f_locals
// is to be read. On CPython 3.11 (which reads no variables in place) a
// function frame's slots are tested as they stand, a cell both as itself and
// through its content, a free variable whose slot is not filled yet through
// the function's closure, and the values of a locals dictionary the frame
// has: every value f_locals would list is among them. `failed`, when given, holds per variable the object a plain
// variable (neither a cell nor a free variable) held when it last failed the
// test, or null: a variable that holds that object still is not tested again,
// and each plain variable that fails is written there.
template <typename Test>
int variable_in_place_that(PyFrameObject *frame, PyCodeObject *code, const Test &test,
                           std::vector<PyObject *> *failed = nullptr);
#ifdef ZQ_FAST_VARIABLES
// The frame's data when its variables read in place as f_locals would list
// them, else null (see tracer_state.cpp).
InterpreterFrameData *in_place_frame(PyFrameObject *frame, PyCodeObject *code);
// The value of the code's variable `index`, held; invalid when unbound.
nb::object variable_at(PyFrameObject *frame, InterpreterFrameData *data, PyCodeObject *code, Py_ssize_t index);
#endif

template <typename Test>
int variable_in_place_that(PyFrameObject *frame, PyCodeObject *code, const Test &test, std::vector<PyObject *> *failed) {
#ifdef ZQ_FAST_VARIABLES
    InterpreterFrameData *data = in_place_frame(frame, code);
    if (!data) return -1;
    Py_ssize_t count = code->co_nlocalsplus;
    const unsigned char *kinds = (const unsigned char *)PyBytes_AS_STRING(code->co_localspluskinds);
    if (failed && failed->size() != (size_t)count) failed->assign((size_t)count, nullptr);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (failed && !(kinds[i] & (FAST_CELL | FAST_FREE))) {
            // a plain variable: its slot holds the value itself
            PyObject *slot = data->stack_top ? data->locals_plus[i] : nullptr;
            if (!slot || (*failed)[i] == slot) continue;
            nb::object value = nb::borrow(slot);  // held: the test may run Python code
            if (test(slot)) return 1;
            (*failed)[i] = slot;
            continue;
        }
        nb::object value = variable_at(frame, data, code, i);
        if (value.is_valid() && test(value.ptr())) return 1;
    }
    return 0;
#elif defined(ZQ_GATED_FRAMES)
    if (!(code->co_flags & CO_OPTIMIZED)) return -1;
    InterpreterFrameHead *data = ((FrameObject311Head *)frame)->frame;
    if (!data || data->code != code || data->stack_top <= 0) return -1;
    Py_ssize_t count = code->co_nlocalsplus, free_count = code->co_nfreevars;
    if (!PyBytes_CheckExact(code->co_localspluskinds) || PyBytes_GET_SIZE(code->co_localspluskinds) != count)
        return -1;
    const unsigned char *kinds = (const unsigned char *)PyBytes_AS_STRING(code->co_localspluskinds);
    PyObject *closure = nullptr;
    if (free_count > 0) {
        // the frame's free variables are copied from its function's closure by its first instruction
        if (!data->function || !PyFunction_Check(data->function)) return -1;
        closure = PyFunction_GET_CLOSURE(data->function);
        if (!closure || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != free_count) return -1;
    }
    if (failed && failed->size() != (size_t)count) failed->assign((size_t)count, nullptr);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *slot = data->locals_plus[i];
        bool shared = kinds[i] & (FAST_CELL_311 | FAST_FREE_311);
        if (!slot && (kinds[i] & FAST_FREE_311) && i >= count - free_count)
            slot = PyTuple_GET_ITEM(closure, i - (count - free_count));
        if (!slot) continue;
        if (failed && !shared) {
            if ((*failed)[i] == slot) continue;
            nb::object value = nb::borrow(slot);  // held: the test may run Python code
            if (test(slot)) return 1;
            (*failed)[i] = slot;
            continue;
        }
        nb::object value = nb::borrow(slot);
        if (test(slot)) return 1;
        if (PyCell_Check(slot)) {
            PyObject *content = PyCell_GET(slot);
            if (!content) continue;
            nb::object held = nb::borrow(content);
            if (test(content)) return 1;
        }
    }
    if (data->locals) {
        if (!PyDict_CheckExact(data->locals)) return -1;
        // held first: the test may run Python code, which may change the dictionary
        std::vector<nb::object> values;
        values.reserve((size_t)PyDict_GET_SIZE(data->locals));
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(data->locals, &position, &name, &value)) values.push_back(nb::borrow(value));
        for (const nb::object &value : values)
            if (test(value.ptr())) return 1;
    }
    return 0;
#else
    (void)frame;
    (void)code;
    (void)test;
    (void)failed;
    return -1;
#endif
}

// The frame's variable `name` as f_locals gives it; None when it has none.
// `locals` keeps f_locals once read, for the frame's other names.
nb::object variable_or_none(nb::handle frame, const char *name, nb::object &locals);

}  // namespace zq::code_scanner

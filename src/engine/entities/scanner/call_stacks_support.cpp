// The call-site stacks the code scanner makes, known by their hash (see call_stacks_support.h).
//
// The table holds every stack it knows, so an address in it always names the same tuple; a stack held by
// nothing but the table is dropped once the table has grown to twice what it held after its last sweep.
// Tuples are immutable: a hash once worked out stays right for the tuple's whole life.
#include "engine/entities/scanner/call_stacks_support.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zq::call_stacks {
namespace {

// The interpreter's tuple hash: xxHash lanes over the elements' hashes, in order, then the length. The
// accumulator after a prefix of the elements goes on to the next element, so a stack's hash follows from its
// caller's in one step. It is checked against the interpreter's own hash before it is first used; where the
// two differ, every stack is hashed by the interpreter.
#if SIZEOF_PY_HASH_T > 4
constexpr Py_uhash_t prime_1 = 11400714785074694791ULL, prime_2 = 14029467366897019727ULL,
                     prime_5 = 2870177450012600261ULL;
inline Py_uhash_t rotated(Py_uhash_t value) { return (value << 31) | (value >> 33); }
#else
constexpr Py_uhash_t prime_1 = 2654435761UL, prime_2 = 2246822519UL, prime_5 = 374761393UL;
inline Py_uhash_t rotated(Py_uhash_t value) { return (value << 13) | (value >> 19); }
#endif
constexpr Py_uhash_t empty_accumulator = prime_5;

inline Py_uhash_t with_lane(Py_uhash_t accumulator, Py_hash_t lane) {
    accumulator += (Py_uhash_t)lane * prime_2;
    return rotated(accumulator) * prime_1;
}

inline Py_hash_t finished(Py_uhash_t accumulator, Py_ssize_t length) {
    accumulator += (Py_uhash_t)length ^ (prime_5 ^ 3527539UL);
    return accumulator == (Py_uhash_t)-1 ? 1546275796 : (Py_hash_t)accumulator;
}

struct KnownStack {
    nb::object stack;
    nb::object caller;  // the known stack it was made from (held), or invalid
    Py_uhash_t accumulator = empty_accumulator;
    Py_hash_t hash = 0;
    size_t extensions = 0;  // the known stacks made from this one, each holding it
};

struct PointerPairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &key) const {
        return std::hash<void *>()(key.first) * 31 + std::hash<void *>()(key.second);
    }
};

struct Table {
    std::unordered_map<PyObject *, KnownStack> stacks;
    // the stack made from (caller, element), both held through that stack's entry
    std::unordered_map<std::pair<PyObject *, PyObject *>, PyObject *, PointerPairHash> made;
    size_t sweep_at = 4096;
    int agrees = -1;  // whether with_lane and finished give the interpreter's tuple hash; unknown at first
};

Table &table() {
    static auto *stacks = new Table();  // never freed: it holds objects the interpreter may outlive
    return *stacks;
}

// The tuple hash's accumulator over the elements of `tuple`, before its length is mixed in.
Py_uhash_t accumulator_of(nb::handle tuple) {
    Py_uhash_t accumulator = empty_accumulator;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i)
        accumulator = with_lane(accumulator, nb::hash(PyTuple_GET_ITEM(tuple.ptr(), i)));
    return accumulator;
}

Py_hash_t accumulated_hash(nb::handle tuple) { return finished(accumulator_of(tuple), PyTuple_GET_SIZE(tuple.ptr())); }

bool agrees_with_interpreter() {
#if defined(Py_GIL_DISABLED)
    return false;  // reference counts are not read as one number there
#else
    nb::object stack = nb::make_tuple("main", "function,0123456789abcdef");
    nb::object key = nb::make_tuple(nb::int_(123456789), stack);
    return accumulated_hash(stack) == nb::hash(stack) && accumulated_hash(key) == nb::hash(key);
#endif
}

bool enabled(Table &stacks) {
    if (stacks.agrees < 0) stacks.agrees = agrees_with_interpreter() ? 1 : 0;
    return stacks.agrees == 1;
}

bool only_table_holds(const KnownStack &known) {
    return Py_REFCNT(known.stack.ptr()) == (Py_ssize_t)(1 + known.extensions);
}

PyObject *last_element(PyObject *stack) { return PyTuple_GET_ITEM(stack, PyTuple_GET_SIZE(stack) - 1); }

// Drops every stack held by nothing but the table and the known stacks made
// from it. Dropping one does not change whether the stack it was made from is
// so held (its references and its extensions fall by one each), so one pass
// finds them all.
void sweep(Table &stacks) {
    std::vector<PyObject *> unheld;
    for (auto &[address, known] : stacks.stacks)
        if (only_table_holds(known)) unheld.push_back(address);
    while (!unheld.empty()) {
        PyObject *address = unheld.back();
        unheld.pop_back();
        auto found = stacks.stacks.find(address);
        if (found == stacks.stacks.end()) continue;
        nb::object caller = std::move(found->second.caller);
        if (caller.is_valid()) stacks.made.erase({caller.ptr(), last_element(address)});
        stacks.stacks.erase(found);  // the stack and its texts may be freed: no Python code runs
        if (!caller.is_valid()) continue;
        auto before = stacks.stacks.find(caller.ptr());
        caller.reset();
        if (before == stacks.stacks.end()) continue;
        if (before->second.extensions > 0) --before->second.extensions;
    }
    stacks.sweep_at = std::max<size_t>(4096, 2 * stacks.stacks.size());
}

bool all_texts(nb::handle tuple) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(tuple.ptr(), i))) return false;
    return true;
}

// The entry of a tuple of texts, made (one pass over it) when the table does not know it; null for anything
// else.
KnownStack *known_entry(Table &stacks, nb::handle stack) {
    auto found = stacks.stacks.find(stack.ptr());
    if (found != stacks.stacks.end()) return &found->second;
    if (!PyTuple_CheckExact(stack.ptr()) || PyTuple_GET_SIZE(stack.ptr()) == 0 || !all_texts(stack)) return nullptr;
    if (stacks.stacks.size() >= stacks.sweep_at) sweep(stacks);
    KnownStack known;
    known.stack = nb::borrow(stack);
    known.accumulator = accumulator_of(stack);
    known.hash = finished(known.accumulator, PyTuple_GET_SIZE(stack.ptr()));
    PyObject_GC_UnTrack(stack.ptr());  // texts only: no cycle runs through it
    return &stacks.stacks.emplace(stack.ptr(), std::move(known)).first->second;
}

// A new tuple: `caller`'s elements, then `element`. One of texts only (`texts`) is taken off the collector's
// lists, as the collector itself does at its first pass over it: it can hold no cycle, and a deep stack is long.
nb::object copied_with(nb::handle caller, nb::handle element, bool texts = false) {
    Py_ssize_t length = PyTuple_GET_SIZE(caller.ptr());
    nb::object stack = checked(PyTuple_New(length + 1));
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *item = PyTuple_GET_ITEM(caller.ptr(), i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(stack.ptr(), i, item);
    }
    Py_INCREF(element.ptr());
    PyTuple_SET_ITEM(stack.ptr(), length, element.ptr());
    if (texts) PyObject_GC_UnTrack(stack.ptr());
    return stack;
}

}  // namespace

nb::object extended(nb::handle caller, nb::handle element) {
    if (!PyTuple_Check(caller.ptr())) raise_type_error("A call-site stack is not a tuple.");
    Table &stacks = table();
    if (!enabled(stacks) || !PyTuple_CheckExact(caller.ptr()) || !PyUnicode_CheckExact(element.ptr()))
        return copied_with(caller, element);
    auto made = stacks.made.find({caller.ptr(), element.ptr()});
    if (made != stacks.made.end()) return nb::borrow(made->second);
    KnownStack *before = known_entry(stacks, caller);
    if (!before) return copied_with(caller, element);
    Py_hash_t lane = nb::hash(element);
    if (stacks.stacks.size() >= stacks.sweep_at) {
        nb::object held = nb::borrow(caller);  // kept through the sweep, as is its entry
        sweep(stacks);
        before = known_entry(stacks, caller);
    }
    KnownStack known;
    known.stack = copied_with(caller, element, true);  // the caller's elements are texts, as is `element`
    known.caller = nb::borrow(caller);
    known.accumulator = with_lane(before->accumulator, lane);
    known.hash = finished(known.accumulator, PyTuple_GET_SIZE(known.stack.ptr()));
    ++before->extensions;
    nb::object stack = known.stack;
    stacks.stacks.emplace(stack.ptr(), std::move(known));
    stacks.made.emplace(std::make_pair(caller.ptr(), element.ptr()), stack.ptr());
    return stack;
}

void remember(nb::handle stack) {
    Table &stacks = table();
    if (enabled(stacks)) known_entry(stacks, stack);
}

Py_hash_t hash_of(nb::handle stack) {
    Table &stacks = table();
    if (enabled(stacks)) {
        auto found = stacks.stacks.find(stack.ptr());
        if (found != stacks.stacks.end()) return found->second.hash;
    }
    return nb::hash(stack);
}

Py_hash_t key_hash(nb::handle object_id, nb::handle stack) {
    Table &stacks = table();
    if (!enabled(stacks)) return nb::hash(nb::make_tuple(object_id, stack));
    return finished(with_lane(with_lane(empty_accumulator, nb::hash(object_id)), hash_of(stack)), 2);
}

Py_hash_t key_hash(nb::handle key) {
    if (PyTuple_CheckExact(key.ptr()) && PyTuple_GET_SIZE(key.ptr()) == 2 && enabled(table()))
        return key_hash(PyTuple_GET_ITEM(key.ptr(), 0), PyTuple_GET_ITEM(key.ptr(), 1));
    return nb::hash(key);
}

nb::object caller_of(nb::handle stack) {
    Table &stacks = table();
    auto found = stacks.stacks.find(stack.ptr());
    if (found == stacks.stacks.end() || !found->second.caller.is_valid()) return nb::object();
    return found->second.caller;
}

void drop_unheld() { sweep(table()); }

}  // namespace zq::call_stacks

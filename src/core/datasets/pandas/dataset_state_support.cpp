// The pandas dataset's hot state (dataset_state_support.h): the state object,
// the descriptors that reach it, the per-instance memos, and the bodies of
// get_eval, filter_count and get_segment_data over it.
//
// A condition reaches its kernel from here: filter_count (through its memo)
// and get_eval read the mask kept for the text, else mask_of hands the text to
// the native road (clause_masks_support.h, native_mask: kernels/clause_mask.h
// computes each clause) or to the data library's evaluator
// (condition_eval_support.h, eval_checked_mask), both handed the one reading of
// the text by the condition grammar. A segment tree's
// child (child_count, child_segment_data, child_cache_column) comes as its
// parent's text and its clause's tree: the parent's kept mask and
// clause_masks::clause_mask, no text read.
#include "core/datasets/pandas/dataset_state_support.h"

#include "core/datasets/pandas/clause_masks_support.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "core/datasets/pandas/checksums_support.h"
#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "core/datasets/pandas/prediction_caches_support.h"
#include "host/class_hooks.h"
#include "kernels/clause_mask.h"

#include <nanobind/ndarray.h>
#include <structmember.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace zq::dataset_state {

namespace {

// ================================================================ segments

enum Segment : int { All, Training, Validation, Testing, kSegmentCount };

const char *const kSegmentMembers[kSegmentCount] = {"ALL", "TRAINING", "VALIDATION", "TESTING"};
const char *const kFieldNames[kFieldCount] = {"_x_train",         "_x_valid",         "_x_test",
                                              "_y_train",         "_y_valid",         "_y_test",
                                              "_all_data",        "_all_features",    "_all_target",
                                              "_eval_cache",      "_prediction_train", "_prediction_valid",
                                              "_prediction_test", "_all_prediction"};
// per segment: the frame its conditions read, its features and its target
const Field kConditionFrame[kSegmentCount] = {AllData, TrainingFeatures, ValidationFeatures, TestingFeatures};
const Field kFeatures[kSegmentCount] = {AllFeatures, TrainingFeatures, ValidationFeatures, TestingFeatures};
// the feature method of each segment and the target property
const char *const kFeatureMethods[kSegmentCount] = {"feature", "feature_training", "feature_validation",
                                                    "feature_testing"};
const char *const kTargetProperties[kSegmentCount] = {"target", "target_training", "target_validation",
                                                      "target_testing"};
const char *const kMemoNames[kMemoCount] = {"filter_count", "get_segment_data", "feature_validation",
                                            "get_segment_data"};

// The members of DatasetSegment in the order above, and their class; looked
// up again when a member is not one of them (the enum was made anew).
struct SegmentMembers {
    nb::object members[kSegmentCount];
    PyTypeObject *type = nullptr;
};
SegmentMembers &segment_members() {
    static auto *held = new SegmentMembers();
    return *held;
}

void look_up_members() {
    nb::object segments = pandas_datasets::dataset_segments();
    SegmentMembers &held = segment_members();
    for (int segment = 0; segment < kSegmentCount; ++segment)
        held.members[segment] = segments.attr(kSegmentMembers[segment]);
    held.type = (PyTypeObject *)segments.ptr();
}

// The index of a member of DatasetSegment (the caller has checked that it is
// one); any member but the first three reads the testing rows.
int segment_index(nb::handle segment) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SegmentMembers &held = segment_members();
        for (int index = 0; index < kSegmentCount; ++index)
            if (held.members[index].is(segment)) return index;
        look_up_members();
    }
    return Testing;
}

// ================================================================ the state

// A mask of the segment's cache and what the hot paths read of it: the same
// truth values as a contiguous NumPy array, and how many rows it selects.
struct KnownMask {
    nb::object mask;       // the boolean Series held in the segment's cache
    nb::object positions;  // NumPy bool array, made when first needed
    nb::object count;      // numpy.int64, made when first needed
};

struct DatasetState {
    PyObject *owner = nullptr;  // the instance whose __dict__ holds this state (identity only)
    bool ready = false;
    nb::object fields[kFieldCount];
    nb::object caches[kSegmentCount];  // the Cache of each segment, read from the MaskCaches field
    std::unordered_map<std::string, KnownMask> known[kSegmentCount];
    nb::object memos[kMemoCount];
};

PyTypeObject *state_type = nullptr;

PyObject *state_key() {
    static PyObject *key = PyUnicode_InternFromString("_dataset_state");
    return key;
}

nb::object instance_dict(nb::handle self) { return checked(PyObject_GenericGetDict(self.ptr(), nullptr)); }

DatasetState &install(nb::handle self, nb::handle dict, DatasetState &&state) {
    state.owner = self.ptr();
    nb::object held = nb::cast(std::move(state));
    if (PyDict_SetItem(dict.ptr(), state_key(), held.ptr()) < 0) throw nb::python_error();
    // the dict holds it as long as the instance lives
    return *nb::inst_ptr<DatasetState>(held);
}

// Mask caches of a copy's own, holding the masks of `caches` (the original's)
// so far: a frame replaced in one of the two must not change the other's.
nb::object own_mask_caches(nb::handle caches) {
    if (!caches.is_valid() || !PyDict_Check(caches.ptr())) return nb::borrow(caches);
    nb::dict own;
    for (auto [segment, cache] : nb::borrow<nb::dict>(caches))
        own[segment] = cache.type()(cache.attr("maxlen"), nb::list(cache.attr("items")()));
    return own;
}

// The instance's state. An instance that holds another's (a copy made by
// copy.copy) gets one of its own with the same fields; one restored by
// unpickling claims the state it was given; one that was never constructed
// gets an empty one.
DatasetState &state_of(nb::handle self) {
    nb::object dict = instance_dict(self);
    PyObject *held = PyDict_GetItemWithError(dict.ptr(), state_key());
    if (!held && PyErr_Occurred()) throw nb::python_error();
    if (held && Py_TYPE(held) == state_type) {
        DatasetState *state = nb::inst_ptr<DatasetState>(held);
        if (state->owner == self.ptr()) return *state;
        if (state->owner == nullptr) {
            state->owner = self.ptr();
            return *state;
        }
        DatasetState copy;
        copy.ready = true;
        for (int field = 0; field < kFieldCount; ++field) copy.fields[field] = state->fields[field];
        copy.fields[MaskCaches] = own_mask_caches(state->fields[MaskCaches]);
        return install(self, dict, std::move(copy));
    }
    DatasetState fresh;
    fresh.ready = true;
    return install(self, dict, std::move(fresh));
}

// A field's value; a field never given raises AttributeError as a missing
// attribute does.
nb::object field_of(nb::handle self, DatasetState &state, Field field) {
    if (!state.fields[field].is_valid())
        raise(nb::handle(PyExc_AttributeError), "'" + std::string(Py_TYPE(self.ptr())->tp_name) +
                                                     "' object has no attribute '" + kFieldNames[field] + "'");
    return state.fields[field];
}

// The Cache of the segment's masks (the MaskCaches field's entry).
nb::object mask_cache(nb::handle self, DatasetState &state, int segment) {
    if (!state.caches[segment].is_valid())
        state.caches[segment] = getitem(field_of(self, state, MaskCaches), segment_members().members[segment]);
    return state.caches[segment];
}

// ================================================================ memos

// The key of one call: the positional arguments, then (after an invalid
// object) each keyword and its value in the order given, as functools'
// caches key a call. A member of DatasetSegment hashes by identity (it equals
// only itself), which spares the enum's hash written in Python.
struct MemoKey {
    std::vector<nb::object> parts;
    Py_hash_t hash = 0;
};

struct MemoKeyHash {
    size_t operator()(const MemoKey &key) const { return (size_t)key.hash; }
};

struct MemoKeyEqual {
    bool operator()(const MemoKey &left, const MemoKey &right) const {
        if (left.hash != right.hash || left.parts.size() != right.parts.size()) return false;
        for (size_t i = 0; i < left.parts.size(); ++i) {
            PyObject *one = left.parts[i].ptr(), *other = right.parts[i].ptr();
            if (one == other) continue;
            if (!one || !other) return false;
            int equal = PyObject_RichCompareBool(one, other, Py_EQ);
            if (equal < 0) PyErr_Clear();
            if (equal != 1) return false;
        }
        return true;
    }
};

Py_hash_t part_hash(PyObject *part) {
    if (!part) return 0x345678;
    if (Py_TYPE(part) == segment_members().type) return (Py_hash_t)((uintptr_t)part >> 4);
    Py_hash_t hash = PyObject_Hash(part);
    if (hash == -1) throw nb::python_error();
    return hash;
}

constexpr size_t kMemoSize = 128;

// The memo of one method of one instance: called with the instance first (as
// the bound method the descriptor hands out calls it), it answers a call it
// has seen from its entries and any other through the method.
struct StateMemo {
    struct Stored {
        nb::object value;
        uint64_t used = 0;
    };
    nb::object method;
    std::unordered_map<MemoKey, Stored, MemoKeyHash, MemoKeyEqual> entries;
    MemoKey probe;  // the key of the call being answered (its storage is reused)
    uint64_t clock = 0;
    Py_ssize_t hits = 0, misses = 0;
};

// The memo as the interpreter sees it: a callable with vectorcall (the bound
// method passes the instance and the arguments through without packing
// them), a __dict__ for the method's name, doc and __wrapped__, and the
// cache_info, cache_clear and cache_parameters of functools' caches.
struct MemoObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    StateMemo *memo;
};

PyTypeObject *memo_type = nullptr;

StateMemo &memo_in(nb::handle memo) { return *((MemoObject *)memo.ptr())->memo; }

// The key's hash, mixed from the hashes of its parts.
void hash_key(MemoKey &key) {
    // mixed as unsigned, where overflow wraps as meant
    Py_uhash_t mixed = 0x27d4eb2d;
    for (const nb::object &part : key.parts) mixed = (mixed * 1000003) ^ (Py_uhash_t)part_hash(part.ptr());
    Py_hash_t hash = (Py_hash_t)mixed;
    key.hash = hash == -1 ? -2 : hash;
}

// The probe filled with the call's key: the arguments after the instance,
// then (after an invalid object) each keyword and its value in order.
MemoKey &call_key(StateMemo &memo, PyObject *const *args, Py_ssize_t given, PyObject *kwnames) {
    MemoKey &key = memo.probe;
    key.parts.clear();
    for (Py_ssize_t i = 1; i < given; ++i) key.parts.push_back(nb::borrow(args[i]));
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (named) {
        key.parts.emplace_back();
        for (Py_ssize_t i = 0; i < named; ++i) {
            key.parts.push_back(nb::borrow(PyTuple_GET_ITEM(kwnames, i)));
            key.parts.push_back(nb::borrow(args[given + i]));
        }
    }
    hash_key(key);
    return key;
}

void forget_least_recent(StateMemo &memo) {
    auto oldest = memo.entries.begin();
    for (auto entry = memo.entries.begin(); entry != memo.entries.end(); ++entry)
        if (entry->second.used < oldest->second.used) oldest = entry;
    if (oldest != memo.entries.end()) memo.entries.erase(oldest);
}

// The memo's answer for the call keyed `probe`: its entry (a hit), else what
// `compute` gives (a miss), stored under the key.
template <class Compute>
nb::object memo_answer(StateMemo &memo, const MemoKey &probe, Compute &&compute) {
    auto found = memo.entries.find(probe);
    if (found != memo.entries.end()) {
        ++memo.hits;
        found->second.used = ++memo.clock;
        return found->second.value;
    }
    ++memo.misses;
    MemoKey key = probe;  // the method may call the memo again, which refills the probe
    nb::object value = compute();
    // the call may have filled or emptied the memo meanwhile
    if (memo.entries.find(key) == memo.entries.end() && memo.entries.size() >= kMemoSize) forget_least_recent(memo);
    StateMemo::Stored &stored = memo.entries[std::move(key)];
    stored.value = value;
    stored.used = ++memo.clock;
    return value;
}

nb::object memo_call(StateMemo &memo, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (given < 1) raise_type_error("A memoised method is called with its instance first.");
    return memo_answer(memo, call_key(memo, args, given, kwnames),
                       [&] { return checked(PyObject_Vectorcall(memo.method.ptr(), args, nargsf, kwnames)); });
}

PyObject *memo_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        return memo_call(memo_in(self), args, nargsf, kwnames).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

void cache_clear(StateMemo &memo) {
    memo.entries.clear();
    memo.hits = memo.misses = 0;
}

PyObject *memo_cache_info(PyObject *self, PyObject *) {
    try {
        StateMemo &memo = memo_in(self);
        return imp("functools._CacheInfo")(memo.hits, memo.misses, kMemoSize, memo.entries.size()).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    }
    return nullptr;
}

PyObject *memo_cache_clear(PyObject *self, PyObject *) {
    cache_clear(memo_in(self));
    Py_RETURN_NONE;
}

PyObject *memo_cache_parameters(PyObject *, PyObject *) {
    return Py_BuildValue("{s:n,s:O}", "maxsize", (Py_ssize_t)kMemoSize, "typed", Py_False);
}

int memo_traverse(PyObject *self, visitproc visit, void *arg) {
    MemoObject *object = (MemoObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(object->dict);
    if (object->memo) {
        Py_VISIT(object->memo->method.ptr());
        for (const auto &[key, stored] : object->memo->entries) {
            for (const nb::object &part : key.parts) Py_VISIT(part.ptr());
            Py_VISIT(stored.value.ptr());
        }
    }
    return 0;
}

int memo_clear(PyObject *self) {
    MemoObject *object = (MemoObject *)self;
    Py_CLEAR(object->dict);
    if (object->memo) {
        // the entries leave the memo before their references are dropped
        auto entries = std::move(object->memo->entries);
        object->memo->entries.clear();
        object->memo->probe.parts.clear();
        nb::object method = std::move(object->memo->method);
    }
    return 0;
}

void memo_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    memo_clear(self);
    delete ((MemoObject *)self)->memo;
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef memo_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(MemoObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MemoObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef memo_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef memo_methods[] = {
    {"cache_info", memo_cache_info, METH_NOARGS, "Hits, misses, bound and size of the memo."},
    {"cache_clear", memo_cache_clear, METH_NOARGS, "Forget every entry of the memo."},
    {"cache_parameters", memo_cache_parameters, METH_NOARGS, "The memo's bound and typing."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot memo_type_slots[] = {{Py_tp_dealloc, (void *)memo_dealloc},
                                 {Py_tp_traverse, (void *)memo_traverse},
                                 {Py_tp_clear, (void *)memo_clear},
                                 {Py_tp_call, (void *)PyVectorcall_Call},
                                 {Py_tp_members, memo_members},
                                 {Py_tp_methods, memo_methods},
                                 {Py_tp_getset, memo_getset},
                                 {Py_tp_doc, (void *)"A method memoised for one dataset."},
                                 {0, nullptr}};

PyType_Spec memo_type_spec = {"zorq_quorvel.core.datasets.pandas.base_pandas_dataset._StateMemo",
                              sizeof(MemoObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                              memo_type_slots};

nb::object new_memo(nb::handle method) {
    PyObject *made = memo_type->tp_alloc(memo_type, 0);
    if (!made) throw nb::python_error();
    MemoObject *object = (MemoObject *)made;
    object->vectorcall = memo_vectorcall;
    object->dict = nullptr;
    object->memo = new StateMemo();
    object->memo->method = nb::borrow(method);
    return nb::steal(made);
}

// ================================================================ descriptors

// A member of the class that reaches the state: a field, or a memoised method.
struct StateMember {
    bool is_memo = false;
    int index = 0;
    std::string name;
    nb::object method;  // the memoised method
};

nb::object memo_of(DatasetState &state, const StateMember &member) {
    nb::object &memo = state.memos[member.index];
    if (!memo.is_valid()) {
        memo = new_memo(member.method);
        // name, doc and signature (through __wrapped__) of the method itself
        imp("functools.update_wrapper")(memo, member.method);
    }
    return memo;
}

// What was derived from a field that is replaced: the masks of the segments
// whose conditions read it, and every memoised result (a subclass's own
// memos of these methods included).
void forget_derived(nb::handle self, DatasetState &state, int field) {
    for (int segment = 0; segment < kSegmentCount; ++segment) {
        if (field == MaskCaches) {
            state.caches[segment] = nb::object();
            state.known[segment].clear();
        } else if (kConditionFrame[segment] == field) {
            state.known[segment].clear();
            if (state.fields[MaskCaches].is_valid()) mask_cache(self, state, segment).attr("d").attr("clear")();
        }
    }
    for (nb::object &memo : state.memos)
        if (memo.is_valid()) cache_clear(memo_in(memo));
    for (const char *name : kMemoNames) {
        nb::str attribute(name);
        PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), attribute.ptr());
        if (!found || nb::isinstance<StateMember>(found)) continue;
        nb::object method = nb::getattr(self, attribute, nb::none());
        if (nb::hasattr(method, "cache_clear")) method.attr("cache_clear")();
    }
}

PyObject *member_get(PyObject *descriptor, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(descriptor);
    try {
        StateMember &member = *nb::inst_ptr<StateMember>(descriptor);
        DatasetState &state = state_of(instance);
        if (member.is_memo) return PyMethod_New(memo_of(state, member).ptr(), instance);
        return field_of(instance, state, (Field)member.index).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

int member_set(PyObject *descriptor, PyObject *instance, PyObject *value) {
    try {
        StateMember &member = *nb::inst_ptr<StateMember>(descriptor);
        if (member.is_memo) {
            PyErr_Format(PyExc_AttributeError, "property '%s' of '%.100s' object has no %s", member.name.c_str(),
                         Py_TYPE(instance)->tp_name, value ? "setter" : "deleter");
            return -1;
        }
        DatasetState &state = state_of(instance);
        if (!value && !state.fields[member.index].is_valid()) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(instance)->tp_name,
                         member.name.c_str());
            return -1;
        }
        state.fields[member.index] = value ? nb::borrow(value) : nb::object();
        if (state.ready) forget_derived(instance, state, member.index);
        else if (member.index == MaskCaches)
            for (nb::object &cache : state.caches) cache = nb::object();
        return 0;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return -1;
}

PyType_Slot member_slots[] = {
    {Py_tp_descr_get, (void *)member_get}, {Py_tp_descr_set, (void *)member_set}, {0, nullptr}};

// ================================================================ masks

// The class's own get_eval and feature methods: a subclass that overrides one
// is called through it where the state would answer otherwise.
enum OwnMember : int { OwnGetEval, OwnFeature, OwnFeatureTraining, OwnFeatureValidation, OwnFeatureTesting, kOwnCount };
const char *const kOwnNames[kOwnCount] = {"get_eval", "feature", "feature_training", "feature_validation",
                                          "feature_testing"};

struct OwnMembers {
    PyObject *names[kOwnCount] = {};
    nb::object functions[kOwnCount];
};
OwnMembers &own_members() {
    static auto *held = new OwnMembers();
    return *held;
}

bool overridden(nb::handle self, OwnMember member) {
    OwnMembers &own = own_members();
    return _PyType_Lookup(Py_TYPE(self.ptr()), own.names[member]) != own.functions[member].ptr();
}

bool get_eval_overridden(nb::handle self) { return overridden(self, OwnGetEval); }

nb::object bool_type() { return imp("builtins.bool"); }

uint8_t *bytes_of(nb::handle array) {
    auto view = nb::cast<nb::ndarray<bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(array);
    return reinterpret_cast<uint8_t *>(view.data());
}

nb::object positions_of(KnownMask &known) {
    if (!known.positions.is_valid()) {
        nb::object values = kw_call(known.mask.attr("to_numpy"), {},
                                    {{"dtype", bool_type()}, {"na_value", nb::bool_(false)}});
        known.positions = imp("numpy.ascontiguousarray")(values, nb::arg("dtype") = bool_type());
    }
    return known.positions;
}

nb::object count_of(KnownMask &known) {
    if (!known.count.is_valid()) {
        nb::object positions = positions_of(known);
        const uint8_t *bytes = bytes_of(positions);
        int64_t rows = (int64_t)py_len(positions), selected = 0;
        {
            nb::gil_scoped_release unlocked;
            selected = kernels::selected_rows(bytes, rows);
        }
        known.count = imp("numpy.int64")(selected);
    }
    return known.count;
}

std::string text_key(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string(data, (size_t)size);
}

// Drops the truth values kept for masks the segment's cache no longer holds.
void forget_evicted(std::unordered_map<std::string, KnownMask> &known, nb::handle entries) {
    for (auto kept = known.begin(); kept != known.end();) {
        nb::str text(kept->first.c_str(), kept->first.size());
        PyObject *held = PyDict_GetItemWithError(entries.ptr(), text.ptr());
        if (!held && PyErr_Occurred()) throw nb::python_error();
        kept = held == kept->second.mask.ptr() ? std::next(kept) : known.erase(kept);
    }
}

// The mask kept for `text` (a plain str) in the segment's cache, or null when
// the cache holds none (nothing is computed).
KnownMask *stored_mask(nb::handle self, DatasetState &state, int segment, nb::handle text) {
    nb::object cache = mask_cache(self, state, segment);
    nb::object entries = cache.attr("d");
    std::unordered_map<std::string, KnownMask> &known = state.known[segment];
    if (PyDict_Check(entries.ptr())) {
        PyObject *stored = PyDict_GetItemWithError(entries.ptr(), text.ptr());
        if (!stored && PyErr_Occurred()) throw nb::python_error();
        if (!stored) return nullptr;
        // the cache's order of use, as its __getitem__ keeps it
        entries.attr("move_to_end")(text);
        KnownMask &entry = known[text_key(text)];
        if (!entry.mask.is(stored)) entry = KnownMask{nb::borrow(stored), nb::object(), nb::object()};
        return &entry;
    }
    if (!py_contains(cache, text)) return nullptr;
    KnownMask &entry = known[text_key(text)];
    entry = KnownMask{getitem(cache, text), nb::object(), nb::object()};
    return &entry;
}

// Stores `mask` (a boolean Series over the condition frame's index; its
// truth values `positions`, or invalid when not made yet) as the mask of
// `text` in the segment's cache.
KnownMask &keep_mask(nb::handle self, DatasetState &state, int segment, nb::handle text, nb::handle mask,
                     nb::handle positions) {
    nb::object cache = mask_cache(self, state, segment);
    nb::object entries = cache.attr("d");
    std::unordered_map<std::string, KnownMask> &known = state.known[segment];
    if (PyObject_SetItem(cache.ptr(), text.ptr(), mask.ptr()) < 0) throw nb::python_error();
    if (PyDict_Check(entries.ptr()) && known.size() > 2 * (size_t)PyDict_GET_SIZE(entries.ptr()) + 8)
        forget_evicted(known, entries);
    KnownMask &entry = known[text_key(text)];
    entry = KnownMask{nb::borrow(mask), nb::borrow(positions), nb::object()};
    return entry;
}

// The mask of `text` (a checked plain str) on the segment's rows, from the
// segment's cache or evaluated and stored there. A condition built clause by
// clause takes the mask of the clauses before its last from here (a kept one,
// or one evaluated for the clauses the native road does not read) and the
// comparisons after it natively.
KnownMask &mask_of(nb::handle self, DatasetState &state, int segment, nb::handle text) {
    if (KnownMask *kept = stored_mask(self, state, segment, text)) return *kept;
    nb::object frame = field_of(self, state, kConditionFrame[segment]);
    // read once: the native road, and the evaluator when that road does not answer
    const kernels::ConditionCheck verdict = conditions::read_condition(text_key(text));
    nb::object positions = clause_masks::native_mask(
        frame, text, verdict, [&](nb::handle prefix) { return positions_of(mask_of(self, state, segment, prefix)); },
        [&](nb::handle prefix) {
            KnownMask *kept = stored_mask(self, state, segment, prefix);
            return kept ? positions_of(*kept) : nb::object();
        });
    nb::object mask = positions.is_valid()
                          ? kw_call(imp("pandas.Series"), {positions}, {{"index", frame.attr("index")}})
                          : conditions::eval_checked_mask(frame, text, verdict);
    return keep_mask(self, state, segment, text, mask, positions);
}

// Builds the state in place from what __getstate__ gave, (fields, ready): a
// tuple of at most kFieldCount fields (None where a field is unset) and a
// bool. The pair comes from the caller, so each part is checked before it is
// read; nothing is built from a pair of another shape.
[[noreturn]] void refuse_state(const std::string &part, nb::handle value) {
    raise_type_error("A _DatasetState is restored from the pair its __getstate__ gives: a tuple of at most " +
                     std::to_string(kFieldCount) + " fields (None where a field is unset) and a bool; " + part +
                     " is " + Py_TYPE(value.ptr())->tp_name + ".");
}

void restore_state(DatasetState &state, nb::handle saved) {
    if (!PyTuple_Check(saved.ptr())) refuse_state("the state", saved);
    if (PyTuple_GET_SIZE(saved.ptr()) != 2)
        refuse_state("the state of " + std::to_string(PyTuple_GET_SIZE(saved.ptr())) + " items", saved);
    nb::handle fields = PyTuple_GET_ITEM(saved.ptr(), 0), ready = PyTuple_GET_ITEM(saved.ptr(), 1);
    if (!PyTuple_Check(fields.ptr())) refuse_state("its first item", fields);
    if (PyTuple_GET_SIZE(fields.ptr()) > kFieldCount)
        refuse_state("its first item of " + std::to_string(PyTuple_GET_SIZE(fields.ptr())) + " fields", fields);
    if (!PyBool_Check(ready.ptr())) refuse_state("its second item", ready);
    new (&state) DatasetState();
    for (Py_ssize_t field = 0; field < PyTuple_GET_SIZE(fields.ptr()); ++field) {
        nb::handle value = PyTuple_GET_ITEM(fields.ptr(), field);
        if (!value.is_none()) state.fields[field] = nb::borrow(value);
    }
    state.ready = ready.is(Py_True);
}

}  // namespace

// ================================================================ binding

void def_state_types(nb::module_ &m) {
    look_up_members();
    if (nb::type<DatasetState>().is_valid()) {
        m.attr("_DatasetState") = nb::type<DatasetState>();
        m.attr("_StateMemo") = nb::handle((PyObject *)memo_type);
        m.attr("_StateMember") = nb::type<StateMember>();
        return;
    }
    nb::class_<DatasetState>(m, "_DatasetState", "The state of a pandas dataset that its hot paths read.")
        .def("__getstate__",
             [](const DatasetState &state) {
                 nb::list fields;
                 for (const nb::object &field : state.fields) fields.append(field.is_valid() ? field : nb::none());
                 return nb::make_tuple(nb::tuple(fields), state.ready);
             })
        .def("__setstate__", [](DatasetState &state, nb::handle saved) { restore_state(state, saved); },
             nb::arg("state").none());
    state_type = (PyTypeObject *)nb::type<DatasetState>().ptr();
    memo_type = (PyTypeObject *)checked(PyType_FromSpec(&memo_type_spec)).release().ptr();
    m.attr("_StateMemo") = nb::handle((PyObject *)memo_type);
    nb::class_<StateMember>(m, "_StateMember", nb::dynamic_attr(), nb::type_slots(member_slots),
                            "A member of a pandas dataset held in its state.");
}

void start_state(nb::handle self) { install(self, instance_dict(self), DatasetState()); }

void state_ready(nb::handle self) { state_of(self).ready = true; }

void place_fields(ClassNs &ns) {
    for (int field = 0; field < kFieldCount; ++field) {
        StateMember member;
        member.index = field;
        member.name = kFieldNames[field];
        ns.attr(kFieldNames[field], nb::cast(std::move(member)));
    }
}

void place_memo(ClassNs &ns, const char *name, MemoSlot slot, nb::object method) {
    StateMember member;
    member.is_memo = true;
    member.index = slot;
    member.name = name;
    member.method = method;
    nb::object descriptor = nb::cast(std::move(member));
    descriptor.attr("__doc__") = method.attr("__doc__");
    ns.attr(name, descriptor);
}

void record_own_members(ClassNs &ns) {
    OwnMembers &own = own_members();
    for (int member = 0; member < kOwnCount; ++member) {
        if (!own.names[member]) own.names[member] = PyUnicode_InternFromString(kOwnNames[member]);
        nb::object function = ns.ns[kOwnNames[member]];
        // the memoised validation features: the method under the descriptor
        own.functions[member] = function;
    }
}

nb::object segment_rows(nb::handle self, nb::handle values, nb::handle segment, nb::handle condition) {
    if (get_eval_overridden(self)) return getitem(values, replaceable(self, "get_eval", kSubclassHook)(segment, condition));
    DatasetState &state = state_of(self);
    nb::str text = conditions::plain_condition(condition);
    return getitem(values, positions_of(mask_of(self, state, segment_index(segment), text)));
}

// ================================================================ bodies

nb::object get_eval(nb::handle self, nb::handle segment, nb::handle condition) {
    pandas_datasets::require_segment(segment);
    DatasetState &state = state_of(self);
    nb::str text = conditions::plain_condition(condition);
    return mask_of(self, state, segment_index(segment), text).mask;
}

nb::object filter_count(nb::handle self, nb::handle condition, nb::handle segment) {
    pandas_datasets::require_segment(segment);
    int index = segment_index(segment);
    if (pandas_datasets::is_empty_text(condition)) {
        static const char *const sizes[kSegmentCount] = {"number_of_samples", "number_of_training_samples",
                                                         "number_of_validation_samples", "number_of_testing_samples"};
        return self.attr(sizes[index]);
    }
    if (get_eval_overridden(self)) return imp("numpy.sum")(replaceable(self, "get_eval", kSubclassHook)(segment, condition));
    DatasetState &state = state_of(self);
    nb::str text = conditions::plain_condition(condition);
    return count_of(mask_of(self, state, index, text));
}

namespace {

// The class's own memoised method `name` (its descriptor, answering in memo
// `slot`), or an invalid object when the dataset's class answers it
// otherwise: a subclass that overrides it (or get_eval, which it calls), or
// one that looks its attributes up its own way.
nb::object own_memo_method(nb::handle self, PyObject *name, MemoSlot slot) {
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return nb::object();
    nb::object found = nb::borrow(_PyType_Lookup(Py_TYPE(self.ptr()), name));
    if (!found.is_valid() || !nb::isinstance<StateMember>(found)) return nb::object();
    const StateMember &member = *nb::inst_ptr<StateMember>(found);
    if (!member.is_memo || member.index != slot) return nb::object();
    // a pandas dataset's class: its get_eval was recorded with the class
    return get_eval_overridden(self) ? nb::object() : found;
}

// The truth values of the child's rows on the segment: the parent's kept mask
// (every row for an empty parent) and the clause's kernel mask; an invalid
// object when the parent has no kept mask or the native road does not read
// the clause.
nb::object child_positions(nb::handle self, DatasetState &state, int segment, const ChildCondition &child) {
    nb::object parent_positions;  // invalid: every row
    if (!child.parent.is_none()) {
        if (!PyUnicode_CheckExact(child.parent.ptr())) return nb::object();
        if (PyUnicode_GET_LENGTH(child.parent.ptr()) != 0) {
            KnownMask *kept = stored_mask(self, state, segment, child.parent);
            if (!kept) return nb::object();
            parent_positions = positions_of(*kept);
        }
    }
    return clause_masks::clause_mask(field_of(self, state, kConditionFrame[segment]), child.clause, parent_positions);
}

// The mask of the child's rows kept in the segment's cache under its text:
// the one kept already, else the parent's kept mask and the clause's kernel
// mask, kept there as filter_count or get_segment_data would keep them; null
// when neither answers (a parent without a kept mask, a clause the native
// road does not read), and the caller takes the text's own road.
KnownMask *kept_child_mask(nb::handle self, DatasetState &state, int segment, const ChildCondition &child) {
    if (!PyUnicode_CheckExact(child.text.ptr()) || PyUnicode_GET_LENGTH(child.text.ptr()) == 0) return nullptr;
    if (KnownMask *kept = stored_mask(self, state, segment, child.text)) return kept;
    nb::object positions = child_positions(self, state, segment, child);
    if (!positions.is_valid()) return nullptr;
    nb::object frame = field_of(self, state, kConditionFrame[segment]);
    nb::object mask = kw_call(imp("pandas.Series"), {positions}, {{"index", frame.attr("index")}});
    return &keep_mask(self, state, segment, child.text, mask, positions);
}

// filter_count's body for a child condition of the trees.
nb::object child_count_body(nb::handle self, nb::handle segment, const ChildCondition &child) {
    pandas_datasets::require_segment(segment);
    const int index = segment_index(segment);
    DatasetState &state = state_of(self);
    if (KnownMask *kept = kept_child_mask(self, state, index, child)) return count_of(*kept);
    return filter_count(self, child.text, segment);
}

// get_segment_data's body: `name`'s values on the segment's rows, restricted
// by `rows` (values -> the rows of the mask) unless `mask` is blank.
template <class Rows>
nb::object segment_data(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask, Rows &&rows) {
    pandas_datasets::require_segment(segment);
    int index = segment_index(segment);
    if (!py_eq(name, self.attr("target_name"))) {
        // the validation features go through their own memo; a feature
        // method a subclass overrides is called
        const char *method = kFeatureMethods[index];
        if (index == Validation || overridden(self, (OwnMember)(OwnFeature + index)))
            return self.attr(method)(name, nb::arg("mask") = mask);
        try {
            nb::object column = getitem(field_of(self, state_of(self), kFeatures[index]), name);
            if (pandas_datasets::is_empty_text(mask)) return column;
            return rows(column);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_KeyError)) throw;
            raise_value_error("Unknown feature " + zq::str(name));
        }
    }
    nb::object values = self.attr(kTargetProperties[index]);
    if (pandas_datasets::is_empty_text(mask)) return values;
    return rows(values);
}

// get_segment_data's body for a child condition of the trees: the rows of the
// child's kept mask (kept_child_mask), else of its text.
nb::object child_segment_data_body(nb::handle self, nb::handle name, nb::handle segment,
                                   const ChildCondition &child) {
    return segment_data(self, name, segment, child.text, [&](nb::handle values) {
        DatasetState &state = state_of(self);
        if (KnownMask *kept = kept_child_mask(self, state, segment_index(segment), child))
            return getitem(values, positions_of(*kept));
        return segment_rows(self, values, segment, child.text);
    });
}

}  // namespace

nb::object child_count(nb::handle dataset, nb::handle segment, const ChildCondition &child) {
    static PyObject *name = PyUnicode_InternFromString("filter_count");
    nb::object descriptor = own_memo_method(dataset, name, FilterCount);
    if (!descriptor.is_valid()) return nb::object();
    nb::object memo = memo_of(state_of(dataset), *nb::inst_ptr<StateMember>(descriptor));
    // the key of filter_count(text, dataset_segment=segment)
    static PyObject *keyword = PyUnicode_InternFromString("dataset_segment");
    MemoKey key;
    key.parts = {nb::borrow(child.text), nb::object(), nb::borrow(keyword), nb::borrow(segment)};
    hash_key(key);
    return memo_answer(memo_in(memo), key, [&] { return child_count_body(dataset, segment, child); });
}

nb::object child_segment_data(nb::handle dataset, nb::handle name, nb::handle segment, const ChildCondition &child) {
    static PyObject *method = PyUnicode_InternFromString("get_segment_data");
    nb::object descriptor = own_memo_method(dataset, method, SegmentData);
    if (!descriptor.is_valid()) return nb::object();
    nb::object memo = memo_of(state_of(dataset), *nb::inst_ptr<StateMember>(descriptor));
    // the key of get_segment_data(name=name, mask=text, dataset_segment=segment)
    static PyObject *keywords[3] = {PyUnicode_InternFromString("name"), PyUnicode_InternFromString("mask"),
                                    PyUnicode_InternFromString("dataset_segment")};
    MemoKey key;
    key.parts = {nb::object(),
                 nb::borrow(keywords[0]), nb::borrow(name),
                 nb::borrow(keywords[1]), nb::borrow(child.text),
                 nb::borrow(keywords[2]), nb::borrow(segment)};
    hash_key(key);
    return memo_answer(memo_in(memo), key, [&] { return child_segment_data_body(dataset, name, segment, child); });
}

namespace {

// Whether `cache` is a prediction cache of a pandas dataset whose get_target
// and get_predicted are its class's own (neither a subclass nor the instance
// replaced them).
bool own_prediction_cache(nb::handle cache) {
    if (Py_TYPE(cache.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    nb::handle type = cache.type();
    if (!type.is(pandas_datasets::simple_prediction_cache_class.get()) &&
        !type.is(pandas_datasets::bias_prediction_cache_class.get()))
        return false;
    nb::object dict = instance_dict(cache);
    return !py_contains(dict, nb::str("get_target")) && !py_contains(dict, nb::str("get_predicted"));
}

}  // namespace

nb::object child_cache_column(nb::handle cache, const ChildCondition &child, const char *label_attribute) {
    if (!PyUnicode_CheckExact(child.text.ptr()) || PyUnicode_GET_LENGTH(child.text.ptr()) == 0) return nb::object();
    if (!own_prediction_cache(cache)) return nb::object();
    if (conditions::is_legacy_text(child.text)) return nb::object();
    nb::object frame = cache.attr("_cache"), masks = cache.attr("_eval_cache");
    const size_t rows = (size_t)py_len(frame);
    nb::object positions = pandas_datasets::stored_positions(masks, child.text, rows);
    if (!positions.is_valid()) {
        nb::object parent_positions;  // invalid: every row
        if (!child.parent.is_none()) {
            if (!PyUnicode_CheckExact(child.parent.ptr())) return nb::object();
            if (PyUnicode_GET_LENGTH(child.parent.ptr()) != 0) {
                parent_positions = pandas_datasets::stored_positions(masks, child.parent, rows);
                if (!parent_positions.is_valid()) return nb::object();
            }
        }
        positions = clause_masks::clause_mask(frame, child.clause, parent_positions);
        if (!positions.is_valid()) return nb::object();
    }
    return pandas_datasets::take(frame[cache.attr(label_attribute)], positions);
}

nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask) {
    return segment_data(self, name, segment, mask,
                        [&](nb::handle values) { return segment_rows(self, values, segment, mask); });
}

}  // namespace zq::dataset_state

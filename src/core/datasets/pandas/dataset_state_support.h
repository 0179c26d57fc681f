// The state a pandas dataset's hot paths read, held in a C++ object that the
// instance owns (an internal bound type kept in the instance's __dict__):
// the split frames, targets and predictions, the row masks of the segment
// conditions with their truth values and counts, and the per-instance memos
// of filter_count, get_segment_data (a bias dataset's too) and
// feature_validation.
//
// The frames stay reachable under their attribute names (`_x_train`,
// `_all_data`, ...), each a descriptor of the class that reads and writes the
// state: assigning one replaces it in the state and forgets the masks of the
// segments that read it and every memoised result, so rows of a replaced
// frame are never served again. `_eval_cache` (the masks per segment, a dict
// of Cache mappings) is held the same way; the masks a condition gives live
// there, and the state keeps beside each the NumPy truth values and the count.
//
// A memoised method is reached as a bound method of a per-instance memo:
// `ds.filter_count(...)`, `ds.filter_count.cache_info()`,
// `ds.filter_count.cache_clear()` and `.cache_parameters()` work as on a
// functools.lru_cache(maxsize=128) of the method, keyed on the call form as
// that cache is. A hit costs a slot call and one hash lookup.
//
// The segment trees reach filter_count and get_segment_data for a child they
// built through child_count and child_segment_data below (C++ calls with the
// child's clause as a tree); every other caller through the interpreter.
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

namespace zq::dataset_state {

// The fields of the state, each a descriptor of the same name.
enum Field : int {
    TrainingFeatures,    // _x_train
    ValidationFeatures,  // _x_valid
    TestingFeatures,     // _x_test
    TrainingTarget,      // _y_train
    ValidationTarget,    // _y_valid
    TestingTarget,       // _y_test
    AllData,             // _all_data: every row, features, target and prediction
    AllFeatures,         // _all_features
    AllTarget,           // _all_target
    MaskCaches,          // _eval_cache: DatasetSegment -> Cache of masks
    TrainingPrediction,    // _prediction_train
    ValidationPrediction,  // _prediction_valid
    TestingPrediction,     // _prediction_test
    AllPrediction,         // _all_prediction
    kFieldCount
};

// The memoised methods; a bias dataset's get_segment_data (which hands some
// names to the pandas dataset's own) has a memo of its own.
enum MemoSlot : int { FilterCount, SegmentData, FeatureValidation, BiasSegmentData, kMemoCount };

// Registers the internal types (once per process) under module `m`.
void def_state_types(nb::module_ &m);

// Gives the instance a new, empty state: the first step of __init__.
void start_state(nb::handle self);
// The construction is complete: a field assigned from now on forgets what
// was derived from the one it replaces.
void state_ready(nb::handle self);

// Places the field descriptors in the class namespace.
void place_fields(ClassNs &ns);
// Places `method` (a NativeFunction whose first parameter is the receiver)
// under `name` as a method memoised per instance in memo `slot`.
void place_memo(ClassNs &ns, const char *name, MemoSlot slot, nb::object method);

// Records the class's own get_eval and feature methods (placed in `ns`
// already), so that an override of one in a subclass is honoured (called)
// where the state would answer otherwise.
void record_own_members(ClassNs &ns);

// `values` (a series or frame of the segment's rows) restricted to the rows
// where `condition` holds on the segment `segment` (a DatasetSegment).
nb::object segment_rows(nb::handle self, nb::handle values, nb::handle segment, nb::handle condition);

// A child's condition as the segment trees build it: its parent's condition
// and the clause the child adds.
struct ChildCondition {
    nb::handle parent;            // the parent's condition text (None or "": every row)
    const kernels::Node &clause;  // the clause, as the condition grammar's tree
    nb::handle text;              // the two joined, as the trees print them
};

// filter_count(child.text, dataset_segment=segment) of a pandas dataset whose
// filter_count and get_eval are its class's own: answered by the same memo
// entry (a later call with the text hits it), and on a miss from the mask
// kept for the parent and the clause's kernel mask (kept for the text in the
// segment's cache, as filter_count keeps it), without reading the text. A
// parent with no kept mask, or a clause the native road does not read, takes
// filter_count's own road. An invalid object for any other dataset (a Spark
// one, a subclass that overrides filter_count or get_eval): the caller calls
// its filter_count.
nb::object child_count(nb::handle dataset, nb::handle segment, const ChildCondition &child);

// get_segment_data(name=name, mask=child.text, dataset_segment=segment) of a
// pandas dataset whose get_segment_data and get_eval are its class's own:
// answered by the same memo entry, and on a miss built as get_segment_data
// builds it, from the child's mask kept in the segment's cache (or the
// parent's kept mask and the clause's kernel mask, then kept there as
// child_count keeps it), without reading the text. An invalid object for any
// other dataset (a Spark or bias one, a subclass that overrides
// get_segment_data or get_eval): the caller calls its get_segment_data.
nb::object child_segment_data(nb::handle dataset, nb::handle name, nb::handle segment, const ChildCondition &child);

// cache.get_target(child.text) (label "_target_label") or
// cache.get_predicted(child.text) ("_predicted_label") of a pandas dataset's
// prediction cache whose methods are its class's own: the column of the rows
// of the mask kept for the text among the cache's masks, else of the
// parent's kept mask and the clause's kernel mask over the cached frame,
// without reading the text (nothing is kept, as those methods keep nothing).
// An invalid object for any other cache, or when neither mask answers: the
// caller calls the cache's method with the text.
nb::object child_cache_column(nb::handle cache, const ChildCondition &child, const char *label_attribute);

// The bodies of get_eval, filter_count and get_segment_data.
nb::object get_eval(nb::handle self, nb::handle segment, nb::handle condition);
nb::object filter_count(nb::handle self, nb::handle condition, nb::handle segment);
nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle segment, nb::handle mask);

}  // namespace zq::dataset_state

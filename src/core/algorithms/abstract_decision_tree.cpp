// Module zorq_quorvel.core.algorithms.abstract_decision_tree: the tree node,
// the abstract segment tree (growth, split search, listings, DOT text) and
// the threshold-scored base of every concrete segment tree over pandas frames,
// and the class of the condition trees every segment tree's node keeps
// (segment_rules_support.h).
//
// Every hook is called by attribute lookup on the tree, so Python subclasses
// override any of them. The split search (split_search_support.h) runs
// natively over the column buffers when the tree's scoring hooks are the
// package's own and the kernel knows the scoring; otherwise it calls the
// hooks candidate by candidate.
#include "core/algorithms/tree_hooks_support.h"
#include "core/datasets/utils.h"
#include "core/datasets/column_guess_support.h"
#include "core/algorithms/segment_types.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/abstract_methods_support.h"
#include "core/algorithms/child_rows_support.h"
#include "core/algorithms/split_search_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"

#include "host/arrays.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace zq;
using namespace zq::trees;

namespace {

// ---------------------------------------------------------------- small helpers

nb::object abstract_method(nb::handle function) { return imp("abc.abstractmethod")(function); }

// ---------------------------------------------------------------- split functions

nb::object split_equal(nb::handle column, nb::handle value) { return compare_values(imp("operator.eq"), column, value); }
nb::object split_not_equal(nb::handle column, nb::handle value) { return compare_values(imp("operator.ne"), column, value); }
nb::object split_at_most(nb::handle column, nb::handle value) { return compare_values(imp("operator.le"), column, value); }
nb::object split_above(nb::handle column, nb::handle value) { return compare_values(imp("operator.gt"), column, value); }

// Holds the four Python function objects that the package passes as a split's comparison. They are
// filled in by def_split_functions and afterwards recognised by object identity in split_kind_of,
// so the hooks must be handed these very objects and not equal-looking ones.
struct SplitFunctions {
    nb::object equal, not_equal, at_most, above;
};
SplitFunctions &split_functions() {
    // The holder is allocated once and never deleted, so its Python references are not released by
    // a static destructor that would run after the interpreter has shut down. The other
    // function-local statics here follow the same pattern.
    static auto *functions = new SplitFunctions();
    return *functions;
}

}  // namespace

// True only when function and symbol agree, because the shortcuts in create_split_node work from
// the symbol alone. The package's equality function handed over with "!=" gives false, and so does
// any foreign callable; the rows are then found by calling the function itself.
bool zq::trees::own_split_function(nb::handle function, nb::handle symbol) {
    if (!nb::isinstance<nb::str>(symbol)) return false;
    std::string text = nb::cast<std::string>(symbol);
    switch (split_kind_of(function)) {
        case SplitKind::equal: return text == "==";
        case SplitKind::not_equal: return text == "!=";
        case SplitKind::at_most: return text == "<=";
        case SplitKind::above: return text == ">";
        default: return false;
    }
}

// Compares what the tree's class resolves for the two getters with the base class's own entries. A
// subclass that overrides either one makes this false, so a caller knows that reading the columns
// directly would bypass that override.
bool zq::trees::own_masked_features(nb::handle tree) {
    nb::object base = trees::base_decision_tree_class.get();
    for (const char *name : {"get_x_masked_feature", "get_y_masked_feature"})
        if (!nb::getattr(tree.type(), name, nb::none()).is(nb::getattr(base, name, nb::none()))) return false;
    return true;
}

namespace {

// Slots 0 and 1 belong to x and slots 2 and 3 to y; within each pair the first is for one
// feature's values (masked_feature) and the second for whole rows (masked_all). An index outside 0
// to 3 is not checked.
NodeMemo &memo_of(int which) {
    static auto *memos = new std::vector<NodeMemo>(4, NodeMemo(32));
    return (*memos)[(size_t)which];
}

// ---------------------------------------------------------------- TreeNode

// Whether a mask is a one-dimensional array of flags or numbers, whose
// positions are those of its nonzero entries.
bool array_mask(nb::handle mask) {
    if (!zq::isinstance(mask, imp("numpy.ndarray"))) return false;
    std::string kind = nb::cast<std::string>(mask.attr("dtype").attr("kind"));
    // In numpy's kind codes these letters are boolean, signed integer, unsigned integer and
    // floating point. Object and text arrays, like plain lists, are left to the entry-by-entry
    // path of true_positions, which applies Python's truth test.
    return nb::cast<int>(mask.attr("ndim")) == 1 && kind.size() == 1 && std::string("biuf").find(kind) != std::string::npos;
}

// Positions of the entries of `mask` that test true, as a list.
nb::object true_positions(nb::handle mask) {
    if (array_mask(mask)) return imp("numpy.flatnonzero")(mask).attr("tolist")();
    nb::list positions;
    Py_ssize_t position = 0;
    for (nb::handle entry : mask) {
        // The position advances for false entries too, so the list holds indexes into the mask and
        // not a running count: [1, 0, "a"] gives [0, 2].
        if (truthy(entry)) positions.append(position);
        ++position;
    }
    return positions;
}

// A node's positions (x_int_mask, y_int_mask) are listed when first read: a
// node of an array mask keeps a copy of the mask as it was given (its
// positions are those of that moment) and lists them on demand, as most
// nodes' positions are never read. Kept in the node's attributes
// `_x_int_mask` / `_y_int_mask`, or, until read, the copies `_x_int_source` /
// `_y_int_source`.
const char *positions_attribute(bool of_x) { return of_x ? "_x_int_mask" : "_y_int_mask"; }
const char *source_attribute(bool of_x) { return of_x ? "_x_int_source" : "_y_int_source"; }

// A node's side is in one of three states: already listed, holding a copied mask still to be
// listed, or holding neither, which reads as an empty list. The first read moves it to the listed
// state, so later reads return the same list object, and a change made to that list is seen by
// later readers.
nb::object node_positions(nb::handle self, bool of_x) {
    nb::object listed = nb::getattr(self, positions_attribute(of_x), nb::none());
    if (!listed.is_none()) return listed;
    nb::object source = nb::getattr(self, source_attribute(of_x), nb::none());
    listed = source.is_none() ? nb::object(nb::list()) : true_positions(source);
    // The list is stored before the source is dropped. If listing the positions raises, the source
    // is still there and the next read can try again.
    nb::setattr(self, positions_attribute(of_x), listed);
    if (!source.is_none()) nb::delattr(self, source_attribute(of_x));
    return listed;
}

void set_node_positions(nb::handle self, nb::handle positions, bool of_x) {
    nb::setattr(self, positions_attribute(of_x), positions);
    // The waiting copy has to go as well. If None were assigned while the copy stayed,
    // node_positions would take None for "not listed yet" and bring the old mask's positions back;
    // without the copy it answers with an empty list.
    if (nb::hasattr(self, source_attribute(of_x))) nb::delattr(self, source_attribute(of_x));
}

// Keeps the positions of `mask` for the node: a copy of an array mask to list
// them from when read, else the list itself. Returns the number of positions.
Py_ssize_t keep_positions(nb::handle self, nb::handle mask, bool of_x) {
    if (array_mask(mask)) {
        nb::setattr(self, source_attribute(of_x), imp("numpy.array")(mask, nb::arg("copy") = true));
        // Counting is enough for the node's number_of_samples, so the position list need not be
        // built here. The count equals the length that list will have, as both go by the nonzero
        // entries.
        return nb::cast<Py_ssize_t>(imp("numpy.count_nonzero")(mask));
    }
    nb::object positions = true_positions(mask);
    nb::setattr(self, positions_attribute(of_x), positions);
    return py_len(positions);
}

// Sets up a node from its masks. A missing x mask becomes an empty list, and a missing y mask
// makes y_mask the very same object as x_mask. The sample count comes from x alone, even when y
// has a mask of its own.
void node_init(nb::handle self, nb::handle x_mask, nb::handle y_mask, nb::handle depth, nb::handle segment_name,
               nb::dict) {
    nb::object stored_x = x_mask.is_none() ? nb::object(nb::list()) : nb::borrow(x_mask);
    nb::object stored_y = y_mask.is_none() ? stored_x : nb::borrow(y_mask);
    self.attr("x_mask") = stored_x;
    self.attr("y_mask") = stored_y;
    Py_ssize_t samples = keep_positions(self, stored_x, true);
    if (y_mask.is_none()) {
        // the same positions as x's, in a list of their own
        nb::object source = nb::getattr(self, source_attribute(true), nb::none());
        // Both sides may point at the one copied array because it is only read. Each side still
        // builds its own list from it in node_positions, so changing one list does not change the
        // other.
        if (!source.is_none())
            nb::setattr(self, source_attribute(false), source);
        else
            nb::setattr(self, positions_attribute(false), list_of(nb::getattr(self, positions_attribute(true))));
    } else {
        keep_positions(self, stored_y, false);
    }
    self.attr("child_indices") = nb::list();
    // Minus one means "no parent". It stays so for the root, enter_segment tests for it, and
    // build_decision_tree overwrites it with a real index when it attaches a child.
    self.attr("parent_index") = -1;
    self.attr("score") = nb::none();
    self.attr("segment_name") = segment_name;
    self.attr("number_of_samples") = samples;
    self.attr("depth") = depth;
}

bool node_isleaf(nb::handle self) { return py_len(self.attr("child_indices")) == 0; }

// ---------------------------------------------------------------- BaseDecisionTree: state and getters

// The columns of the tree's frame `which` ("x" or "y") whose missing value
// compares as NA in exclusions (the nullable integer, float and boolean
// dtypes: exclusions_drop_missing),
// kept by the constructor.
nb::object nullable_columns(nb::handle self, const char *which) {
    // Builds the attribute name that tree_init writes, for example "_nullable_x_columns", so the
    // two spellings must stay in step. When the attribute is absent the answer is an empty list,
    // and create_split_node then leaves out no missing rows.
    std::string attribute = std::string("_nullable_") + which + "_columns";
    nb::object kept = nb::getattr(self, attribute.c_str(), nb::none());
    return kept.is_none() ? nb::object(nb::list()) : kept;
}

nb::list columns_comparing_to_na(nb::handle frame) {
    nb::list names;
    // The dtypes pass through a dict keyed by label, so a label that occurs twice is judged once,
    // by the dtype of its last column.
    for (auto [name, dtype] : nb::borrow<nb::dict>(imp("builtins.dict")(frame.attr("dtypes").attr("items")())))
        if (exclusions_drop_missing(dtype)) names.append(name);
    return names;
}

// What the trees made from a frame held unchanged share.
struct SharedFrame {
    nb::object values;           // the frame's to_numpy()
    nb::dict category_sets;      // per column, its set of values
    nb::object numeric_columns;  // the names of its numeric columns
    nb::object comparing_to_na;  // columns_comparing_to_na of it
};

// Records exist only for frames registered through share_unchanged_frame. A record starts empty
// and each field is filled by the first tree that needs it, which is why readers test is_valid()
// or contains() before using one.
PerFrameRecords<SharedFrame> &shared_frames() {
    static auto *records = new PerFrameRecords<SharedFrame>();
    return *records;
}

// Null means "nothing shared" and covers both objects that are not DataFrames and frames nobody
// registered. Callers must handle it by working the value out for themselves.
std::shared_ptr<SharedFrame> shared_frame(nb::handle frame) {
    if (!zq::isinstance(frame, imp("pandas.DataFrame"))) return nullptr;
    return shared_frames().find(frame, nb::none());
}

// The shared values of frames held unchanged, with the distinct values of
// their columns by name, worked out once.
PerFrameRecords<nb::dict> &shared_values() {
    static auto *records = new PerFrameRecords<nb::dict>();
    return *records;
}

// columns_comparing_to_na of a frame, listed once for a frame held unchanged.
nb::list frame_columns_comparing_to_na(nb::handle frame) {
    std::shared_ptr<SharedFrame> shared = shared_frame(frame);
    if (!shared) return columns_comparing_to_na(frame);
    if (!shared->comparing_to_na.is_valid()) shared->comparing_to_na = columns_comparing_to_na(frame);
    // a copy: the tree holds its own list
    return list_of(shared->comparing_to_na);
}

// The frame's values as an array: the one shared array of a frame held
// unchanged, else a copy of the tree's own.
nb::object frame_values(nb::handle frame) {
    std::shared_ptr<SharedFrame> shared = shared_frame(frame);
    if (!shared) return frame.attr("to_numpy")();
    if (!shared->values.is_valid()) {
        shared->values = frame.attr("to_numpy")();
        // The array gets a record of its own, starting as an empty dict, because distinct_of and
        // frame_missing_rows receive only the array and have to find the shared answers through
        // it.
        shared_values().keep(shared->values, nb::none(), nb::dict());
    }
    return shared->values;
}

// pandas.unique of a column of a tree's values, once per column of shared values.
// The column is read only where its distinct values are not known yet.
// Read natively (a list) where the column is plain text.
nb::object distinct_of(nb::handle values, nb::handle name, const std::function<nb::object()> &column) {
    // Held back as a function so that neither the column read nor the search for distinct values
    // happens when an open search or the shared record already has the answer. For [3, 1, 3]
    // pandas.unique gives 3 and 1, in order of first appearance.
    auto unique = [&] {
        nb::object items = column();
        arrays::Factorized text = arrays::text_factorized(items);
        return text.codes.is_valid() ? text.uniques : imp("pandas.unique")(items);
    };
    // the trees of one search read the values of its frames' columns once
    if (SharedTreeInputs *run = SharedTreeInputs::current(); run && run->holds(values))
        return run->remembered(values, nb::make_tuple(nb::str("distinct"), name), unique);
    std::shared_ptr<nb::dict> known = shared_values().find(values, nb::none());
    if (!known) return unique();
    // Filled once per column name and then reused by every tree over the same shared array. This
    // is sound only as long as the array is not changed after its first use.
    if (!known->contains(name)) (*known)[name] = unique();
    return (*known)[name];
}

// Keeps what the tree reads of its frame x (or y): the frame itself, whose
// array is made when the tree is first asked for it, or the array.
void keep_values(nb::handle self, bool of_x, nb::handle values) {
    // A value that is no kept frame is assigned through the x or y property, so set_tree_array
    // runs and clears any frame kept earlier.
    if (kept_frame(values).is_none()) {
        self.attr(of_x ? "x" : "y") = values;
        return;
    }
    // An array left from an earlier assignment would describe other data than the frame stored
    // next, so it is removed first. Afterwards the tree holds either the frame or the array for
    // this side, not both.
    if (nb::hasattr(self, array_attribute(of_x))) nb::delattr(self, array_attribute(of_x));
    nb::setattr(self, frame_attribute(of_x), values);
}

// The tree's x (or y) as an array: the one kept, or the array of its kept
// frame, made now (shared by the trees of an open search) and kept.
nb::object tree_array(nb::handle self, bool of_x) {
    // A kept frame takes precedence over a kept array, since its presence means that the array has
    // not been made yet. Reading turns the frame into the array once; from then on the array is
    // simply returned.
    nb::object array = nb::getattr(self, array_attribute(of_x), nb::none());
    nb::object frame = nb::getattr(self, frame_attribute(of_x), nb::none());
    if (frame.is_none()) {
        // Asks for the attribute's existence and not for its value, so that a tree whose x was set
        // to None gives None back. Only a side that was never set raises, worded like Python's own
        // message for a missing attribute.
        if (!nb::hasattr(self, array_attribute(of_x))) {
            std::string message = "'" + nb::cast<std::string>(self.type().attr("__name__")) + "' object has no attribute '" +
                                  (of_x ? "x" : "y") + "'";
            throw nb::attribute_error(message.c_str());
        }
        return array;
    }
    SharedTreeInputs *shared = SharedTreeInputs::current();
    array = shared && shared->holds(frame) ? shared->array_of(frame) : frame.attr("to_numpy")();
    // The array is stored before the frame is let go, so a failing conversion or assignment leaves
    // the frame in place for a later read.
    nb::setattr(self, array_attribute(of_x), array);
    nb::delattr(self, frame_attribute(of_x));
    return array;
}

void set_tree_array(nb::handle self, nb::handle value, bool of_x) {
    nb::setattr(self, array_attribute(of_x), value);
    if (nb::hasattr(self, frame_attribute(of_x))) nb::delattr(self, frame_attribute(of_x));
}

// Stores the frames' data, their column names and the growth settings. The data must be kept
// before tree_values is asked for the row and column counts, and the columns are copied into plain
// lists whose index() gives a column's position in the array.
void tree_init(nb::handle self, nb::handle x, nb::handle y, nb::handle min_samples, nb::handle max_depth,
               nb::handle disjoint_mask, nb::dict) {
    // the trees of one search read its frames a column at a time and share
    // what they make of them; the trees made from a frame held unchanged
    // share its array
    SharedTreeInputs *shared = SharedTreeInputs::current();
    keep_values(self, true, shared ? shared->read(x) : frame_values(x));
    keep_values(self, false, shared ? shared->read(y) : frame_values(y));
    nb::setattr(self, "_nullable_x_columns", frame_columns_comparing_to_na(x));
    nb::setattr(self, "_nullable_y_columns", frame_columns_comparing_to_na(y));
    self.attr("x_columns") = list_of(x.attr("columns"));
    self.attr("y_columns") = list_of(y.attr("columns"));
    self.attr("nodes") = nb::list();
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("disjoint_mask") = disjoint_mask;
    nb::object values = tree_values(self, true);
    // This count is x's rows only. When y has rows of its own, build_decision_tree reads their
    // number from y's array.
    self.attr("number_of_samples") = arrays::row_count(values);
    self.attr("number_of_features") = arrays::column_count(values);
    // The logger takes the name of the concrete class, so a subclass logs under its own name and
    // not under that of the base.
    self.attr("logger") = logger(nb::cast<std::string>(self.type().attr("__name__")));
}

// The row selector of a node over an array of `rows` rows: the boolean mask
// itself when it is one (the same rows, faster), else the position list.
nb::object row_selector(nb::handle anode, bool of_x, nb::handle array) {
    // A boolean mask is used directly only if it is one-dimensional and as long as the array. A
    // list, a numeric mask or a mask of another length goes through the positions; a numeric mask
    // such as [0, 1, 1] would otherwise be read by numpy as row numbers and pick rows 0, 1 and 1
    // in place of rows 1 and 2.
    nb::object mask = anode.attr(of_x ? "x_mask" : "y_mask");
    if (zq::isinstance(mask, imp("numpy.ndarray")) && nb::cast<std::string>(mask.attr("dtype").attr("kind")) == "b" &&
        nb::cast<int>(mask.attr("ndim")) == 1 &&
        py_eq(arrays::row_count(mask), arrays::row_count(array)))
        return mask;
    // The dtype has to be stated: numpy turns an empty list into a float array, which it refuses
    // as an index. With it, a node without rows selects nothing instead of raising.
    return imp("numpy.asarray")(anode.attr(of_x ? "x_int_mask" : "y_int_mask"), nb::arg("dtype") = imp("numpy.intp"));
}

Py_ssize_t column_position(nb::handle columns, nb::handle feature) {
    // No feature means the first column, which suits frames of a single column. An unknown name
    // makes index() raise ValueError, and of equal names the first one counts.
    if (feature.is_none()) return 0;
    return nb::cast<Py_ssize_t>(columns.attr("index")(feature));
}

// Gives one column's values for the node's rows. The memo is asked by tree, node and feature, and
// the values are read from the array inside the callback. As a node's answer may be remembered,
// its mask should not be changed once values have been read through it.
nb::object masked_feature(nb::handle self, nb::handle anode, nb::handle afeature, bool of_x) {
    return memo_of(of_x ? 0 : 2).get(self, anode, afeature, [&]() -> nb::object {
        nb::object array = tree_values(self, of_x);
        Py_ssize_t position = column_position(self.attr(of_x ? "x_columns" : "y_columns"), afeature);
        nb::object rows = row_selector(anode, of_x, array);
        return values_column(array, position, rows);
    });
}

nb::object masked_all(nb::handle self, nb::handle anode, bool of_x) {
    // Kept apart from the memo of single features, because None means different things in the two.
    // get_x_masked_feature(node, None) is the first column, while get_x_masked(node) is every
    // column; one shared memo would mix up their answers.
    return memo_of(of_x ? 1 : 3).get(self, anode, nb::none(), [&]() -> nb::object {
        nb::object array = tree_array(self, of_x);
        nb::object rows = row_selector(anode, of_x, array);
        return getitem(array, rows);
    });
}

nb::object get_x_masked_feature(nb::handle self, nb::handle anode, nb::handle afeature) {
    return masked_feature(self, anode, afeature, true);
}
nb::object get_y_masked_feature(nb::handle self, nb::handle anode, nb::handle afeature) {
    return masked_feature(self, anode, afeature, false);
}
nb::object get_x_masked(nb::handle self, nb::handle anode) { return masked_all(self, anode, true); }
nb::object get_y_masked(nb::handle self, nb::handle anode) { return masked_all(self, anode, false); }

// ---------------------------------------------------------------- default bodies

bool base_is_categorical(nb::handle, nb::handle) { return false; }
// Together with base_is_categorical above, the defaults treat every column as continuous, so a
// tree that keeps both splits with "<=" and ">" only.
bool base_is_continuous(nb::handle, nb::handle) { return true; }
bool base_is_split_feature(nb::handle, nb::handle) { return true; }
bool base_exceeds_threshold(nb::handle, nb::handle) { return true; }
// the abstract scores and the stop rule: nothing until a subclass supplies them
void no_node_answer(nb::handle, nb::handle) {}
void no_split_answer(nb::handle, nb::handle, nb::handle, nb::handle) {}
void no_score_split(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
nb::str base_get_title(nb::handle) { return nb::str("Abstract Decision Tree"); }
// The comparison is strict, so a score equal to the other one is not better.
bool base_better_split_score(nb::handle, nb::handle ascore1, nb::handle ascore2) { return py_gt(ascore1, ascore2); }
bool base_is_node_segment_valid(nb::handle, nb::handle anode) { return truthy(anode.attr("isleaf")()); }
nb::str base_get_real_name(nb::handle, nb::handle, nb::handle avalue) { return nb::str(avalue); }
nb::object base_simplify_segment_name(nb::handle, nb::handle asegment_name) { return nb::borrow(asegment_name); }

// ---------------------------------------------------------------- growth

nb::object new_node(nb::handle x_mask, nb::handle y_mask, nb::handle depth, nb::handle segment_name) {
    // The node is made by calling the Python class with keywords, so node_init fills in its
    // defaults; a y_mask of None is what makes the child share x's rows.
    nb::object node_class = trees::tree_node_class.get();
    return kw_call(node_class, {},
                   {{"x_mask", x_mask}, {"y_mask", y_mask}, {"depth", depth}, {"segment_name", segment_name}});
}

// Makes one side of a split: finds the x rows, then the y rows if they are separate, extends the
// parent's rule by one clause and wraps it all in a node one level deeper. The parent is not
// changed here; build_decision_tree links the child to it.
nb::object create_split_node(nb::handle self, nb::handle anode, nb::handle splitfunc, nb::handle split_value,
                             nb::handle split_symbol, nb::handle column_name) {
    // The hook's text goes into the rule only, while the rows are compared with split_value as it
    // stands. For an encoded column the rule can therefore show a category's name although the
    // array holds its code.
    nb::object value_text = replaceable(self, "get_real_name", trees::kTreeHook)(column_name, split_value);
    Py_ssize_t x_position = nb::cast<Py_ssize_t>(self.attr("x_columns").attr("index")(column_name));
    // the column's values, read only where they are compared (a kept frame
    // makes them anew)
    auto column_of = [&](nb::object &column, bool of_x, Py_ssize_t position) -> nb::object & {
        if (!column.is_valid()) column = values_column(tree_values(self, of_x), position);
        return column;
    };
    nb::object x_column;
    // the package's own split functions read the column's prepared form where
    // it answers as the values do
    bool own_function = own_split_function(splitfunc, split_symbol);
    // Left empty for a foreign function; child_rows uses it only when own_function is true, so the
    // empty text reaches neither of the two shortcuts.
    std::string symbol = own_function ? nb::cast<std::string>(split_symbol) : std::string();
    // Rows handed over for this tree and column win over every other source, and the split
    // function is then not called at all. Such rows describe the split alone, which is why they
    // are still combined with the parent's mask.
    const HandedSplitRows *handed = HandedSplitRows::of(self, column_name);
    auto child_rows = [&](nb::handle parent_mask, nb::object &column, bool of_x, Py_ssize_t position) {
        if (handed) return nb::object(imp("numpy.logical_and")(parent_mask, of_x ? handed->x_rows : handed->y_rows));
        if (own_function) {
            // the rows the split search worked out for this split's children
            nb::object found = split_child_mask(self, parent_mask, column_name, symbol, split_value, of_x);
            if (!found.is_none()) return found;
            nb::object prepared = prepared_child_mask(self, parent_mask, column_name, symbol, split_value, of_x);
            if (!prepared.is_none()) return prepared;
        }
        // The comparison runs over the whole column and the parent's mask then narrows it, so a
        // child never holds a row its parent lacks. With column [1, 5, 2, 3], value 3 and parent
        // [T, T, F, T], "<=" gives [T, F, T, T] and the child becomes [T, F, F, T].
        return nb::object(imp("numpy.logical_and")(parent_mask, splitfunc(column_of(column, of_x, position), split_value)));
    };
    nb::object split_mask = child_rows(anode.attr("x_mask"), x_column, true, x_position);
    // the evaluator compares a missing value of a nullable column to NA, which
    // selects no row: so "!=" leaves those rows out, whatever the array holds
    bool leaves_out_missing = py_eq(split_symbol, nb::str("!="));
    // In an array NaN differs from everything, so "!=" alone would take the missing rows in. For a
    // nullable column holding a, b and a missing value, the split "!= a" must keep only the row of
    // b; the missing row is taken out here so that the mask agrees with the rule text.
    if (leaves_out_missing && py_contains(nullable_columns(self, "x"), column_name))
        split_mask = imp("numpy.logical_and")(
            split_mask, imp("numpy.logical_not")(imp("pandas.isna")(column_of(x_column, true, x_position))));
    // None tells node_init to let y use x's mask. With disjoint_mask set, the two frames may
    // differ in length and column order, so y gets its own column position and mask, and the
    // column must exist in y too or index() raises.
    nb::object y_split_mask = nb::none();
    if (truthy(self.attr("disjoint_mask"))) {
        Py_ssize_t y_position = nb::cast<Py_ssize_t>(self.attr("y_columns").attr("index")(column_name));
        nb::object y_column;
        y_split_mask = child_rows(anode.attr("y_mask"), y_column, false, y_position);
        if (leaves_out_missing && py_contains(nullable_columns(self, "y"), column_name))
            y_split_mask = imp("numpy.logical_and")(
                y_split_mask, imp("numpy.logical_not")(imp("pandas.isna")(column_of(y_column, false, y_position))));
    }
    WrittenRule rule =
        joined_rule(anode, NodeText::Rule, rule_clause(column_name, split_symbol, label_value(value_text)));
    nb::str segment_name = text(rule.text);
    log_debug(self, {nb::str("Creating split "), segment_name});
    nb::object child =
        new_node(split_mask, y_split_mask, nb::int_(nb::cast<long long>(anode.attr("depth")) + 1), segment_name);
    // Keeps the structured rule beside the text it belongs to. node_rule asks for it again when
    // enter_segment needs this node's rule.
    keep_rule(child, NodeText::Rule, segment_name, rule);
    return child;
}

// What find_best_split returns (a hook a tree class may override): the
// column split on, the split value and its score.
struct SplitChoice {
    nb::object column, value, score;
};

// Splits the hook's answer into its three parts. build_decision_tree tests for None beforehand,
// since None means that the node has no split and is not a record to take apart.
SplitChoice split_choice(nb::handle best) {
    auto [column, value, score] =
        record_fields<3>(best, "The result of find_best_split", "None or a tuple (column, value, score)");
    return {column, value, score};
}

// Grows the tree with an explicit stack, so depth is not limited by recursion. Each node is
// scored, tested for stopping, split and given its children; a node left at one of the early exits
// stays a leaf.
void build_decision_tree(nb::handle self) {
    nb::object nodes = self.attr("nodes");
    // Clears the existing list in place, so building a second time starts afresh while anyone
    // holding the list sees the new nodes.
    nodes.attr("clear")();
    nb::object number = self.attr("number_of_samples");
    // The root selects every row, and each later mask is a narrowing of this one. It is a real
    // boolean array, so row_selector can use it directly.
    nb::object x_mask = imp("numpy.ones")(number, nb::arg("dtype") = imp("builtins.bool"));
    nb::object root;
    if (truthy(self.attr("disjoint_mask"))) {
        nb::object y_mask =
            imp("numpy.ones")(arrays::row_count(tree_values(self, false)), nb::arg("dtype") = imp("builtins.bool"));
        root = new_node(x_mask, y_mask, nb::int_(0), nb::str(""));
    } else {
        root = new_node(x_mask, nb::none(), nb::int_(0), nb::str(""));
    }
    nodes.attr("append")(root);
    // the work list keeps each node with its index in `nodes`
    std::vector<std::pair<nb::object, Py_ssize_t>> processing{{root, 0}};
    while (!processing.empty()) {
        // The pair is copied out before pop_back destroys the stack's entry; a reference in its
        // place would dangle for the rest of the loop.
        auto [current, current_index] = processing.back();
        processing.pop_back();
        // The score must be set before the next two hooks run: zorq_stop_split reads it from the
        // node and treats a missing one as a reason to stop.
        current.attr("score") = replaceable(self, "calculate_score", trees::kTreeHook)(current);
        if (truthy(replaceable(self, "stop_split", trees::kTreeHook)(current))) continue;
        nb::object name = current.attr("segment_name");
        nb::object shown_name = py_len(name) == 0 ? nb::object(nb::str("root")) : name;
        log_debug(self, {nb::str("Expanding node "), shown_name, nb::str(" with "), current.attr("number_of_samples"),
                         nb::str(" samples and score = "), current.attr("score")});
        nb::object best = replaceable(self, "find_best_split", trees::kTreeHook)(current);
        if (best.is_none()) continue;
        SplitChoice chosen = split_choice(best);
        const nb::object &column = chosen.column, &value = chosen.value, &score = chosen.score;
        log_debug(self, {nb::str("Best split is for feature "), column, nb::str(" for value "), value,
                         nb::str(" with score "), score});
        nb::object left, right;
        SplitFunctions &split = split_functions();
        auto make_child = [&](nb::handle function, const char *symbol) {
            return kw_call(replaceable(self, "create_split_node", trees::kTreeHook), {},
                           {{"anode", current}, {"splitfunc", function}, {"split_value", value},
                            {"split_symbol", nb::str(symbol)}, {"column_name", column}});
        };
        // Categorical is asked first, so a column that both hooks claim is split with "==" and
        // "!=". A column that neither claims is not split, and the node remains a leaf.
        if (truthy(replaceable(self, "is_categorical", trees::kTreeHook)(column))) {
            left = make_child(split.equal, "==");
            right = make_child(split.not_equal, "!=");
        } else if (truthy(replaceable(self, "is_continuous", trees::kTreeHook)(column))) {
            left = make_child(split.at_most, "<=");
            right = make_child(split.above, ">");
        } else {
            continue;
        }
        Py_ssize_t left_index = -1, right_index = -1;
        // An overridden create_split_node may return None for a side; that side is skipped and the
        // other one is still attached. The index is the list's length before the append, which is
        // exactly where the child lands.
        for (auto [child, index] : {std::make_pair(left, &left_index), std::make_pair(right, &right_index)}) {
            if (!child.is_valid() || child.is_none()) continue;
            child.attr("parent_index") = current_index;
            *index = py_len(nodes);
            current.attr("child_indices").attr("append")(*index);
            nodes.attr("append")(child);
        }
        // The stack hands out its last entry first, so pushing right before left makes the left
        // branch grow first. With the root at 0 and its children at 1 and 2, node 1 is expanded
        // next and its children become 3 and 4, before node 2 is looked at.
        if (right_index >= 0) processing.emplace_back(right, right_index);
        if (left_index >= 0) processing.emplace_back(left, left_index);
    }
}

// ---------------------------------------------------------------- listings and DOT text

nb::object summary_class() {
    return trees::segment_summary_class.get();
}

// Writes one node into the listing. The key is the displayed name, so if two nodes simplify to the
// same text the later one replaces the earlier; the unsimplified rule is always kept in the
// summary's raw_business_rule.
void enter_segment(nb::handle self, nb::dict listing, nb::handle node, bool simplify) {
    nb::object name = node.attr("segment_name");
    nb::object key;
    // Only a node without any clause, such as the root, has an empty rule. It is listed as "all",
    // and neither simplification nor its hook is involved.
    if (py_len(name) == 0) {
        key = nb::str("all");
    } else if (simplify) {
        // the tree's own simplify_segment_name reads the node's kept tree
        HandedRule handed(name, node_rule(node, NodeText::Rule));
        // The handed rule lives until the end of this block and so covers the whole hook call. An
        // override that ignores it is unaffected, as it still receives the plain text.
        key = replaceable(self, "simplify_segment_name", trees::kTreeHook)(name);
    } else {
        key = name;
    }
    Py_ssize_t parent = nb::cast<Py_ssize_t>(node.attr("parent_index"));
    // The root's parent is None, whereas a child of the root gets the root's rule, an empty text.
    // Code that tests for "no parent" has to tell the two apart.
    nb::object parent_rule =
        parent == -1 ? nb::none() : nb::object(self.attr("nodes")[parent].attr("segment_name"));
    listing[key] = kw_call(summary_class(), {},
                           {{"business_rule_or_mask", node.attr("x_mask")},
                            {"score", node.attr("score")},
                            {"number_of_samples", node.attr("number_of_samples")},
                            {"total_number_of_samples", self.attr("number_of_samples")},
                            {"raw_business_rule", name},
                            {"parent_business_rule", parent_rule}});
}

nb::dict get_segments(nb::handle self, nb::handle simplify) {
    return list_valid_segments(self, simplify, &enter_segment);
}

nb::dict get_all_segments(nb::handle self, nb::handle simplify, nb::handle include_segments_below_min) {
    return list_all_segments(self, simplify, include_segments_below_min, &enter_segment);
}

// One node's DOT statement; a node without a score writes its size after a
// blank, as trees have always been drawn.
std::string node_statement(nb::handle self, nb::handle node, Py_ssize_t index) {
    std::string colour = truthy(replaceable(self, "exceeds_threshold", trees::kTreeHook)(node)) ? "red" : "blue";
    // Square marks a node with fewer rows than min_samples. With a minimum of 100, a node of 40
    // rows is square and one of exactly 100 is a circle.
    std::string shape = py_gt(self.attr("min_samples"), node.attr("number_of_samples")) ? "square" : "circle";
    nb::object score = node.attr("score");
    std::string size = format_of(node.attr("number_of_samples"));
    if (!score.is_none())
        return std::to_string(index) + " [label = \"score = " + format_of(score, "0.4f") + "\nsize = " + size +
               "\", color=" + colour + ", shape=" + shape + "]\n";
    return std::to_string(index) + " [label = \"score = None\n size = " + size + "\", color = " + colour +
           ",shape=" + shape + "]\n";
}

nb::str as_dot(nb::handle self) { return tree_dot(self, format_of(replaceable(self, "get_title", trees::kTreeHook)()), &node_statement); }

// ---------------------------------------------------------------- ZorqBaseDecisionTree

// A kind list counts as supplied when it holds at least one name.
bool supplied(nb::handle names) { return !names.is_none() && py_len(names) > 0; }

// Guessed names (text) mapped back to the frame's own column labels.
nb::list labels_of(nb::handle guessed, nb::handle columns) {
    nb::list labels;
    // Exact equality is tried over all labels before texts are compared. With columns 1 and "1",
    // the guessed name "1" finds the text label; comparing texts straight away would stop at the
    // number. With a column 2020 only, "2020" finds it in the second pass, and a name matching
    // nothing is kept as it is.
    for (nb::handle name : guessed) {
        nb::object found = nb::none();
        for (nb::handle label : columns) {
            if (py_eq(label, name)) { found = nb::borrow(label); break; }
        }
        if (found.is_none())
            for (nb::handle label : columns) {
                if (py_eq(nb::str(label), nb::str(name))) { found = nb::borrow(label); break; }
            }
        labels.append(found.is_none() ? nb::borrow(name) : found);
    }
    return labels;
}

// Returns the values a categorical column can take. For an encoded column these are the decoded
// categories and not the codes, in line with the literals that zorq_get_real_name writes into the
// rules. Every path returns a new set that belongs to this tree.
nb::object category_set(nb::handle self, nb::handle x, nb::handle name) {
    nb::object config = self.attr("config");
    if (nb::borrow<nb::dict>(config).contains("encoders")) {
        nb::object encoders = config["encoders"];
        if (py_contains(encoders, name)) {
            nb::object codes = nb::object(x[name]).attr("astype")(imp("builtins.int"));
            return nb::set(encoders[name].attr("inverse_transform")(codes));
        }
    }
    // the trees of one search read a frame's categories once
    if (SharedTreeInputs *run = SharedTreeInputs::current())
        return nb::set(run->remembered(x, nb::make_tuple(nb::str("categories"), name),
                                       [&] { return nb::object(nb::set(nb::object(x[name]).attr("unique")())); }));
    std::shared_ptr<SharedFrame> shared = shared_frame(x);
    if (!shared) return nb::set(nb::object(x[name]).attr("unique")());
    if (!shared->category_sets.contains(name)) shared->category_sets[name] = nb::set(nb::object(x[name]).attr("unique")());
    // a copy: the tree may add to its own
    return nb::set(shared->category_sets[name]);
}

void zorq_init(nb::handle self, nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
               nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle maximize,
               nb::handle find_most_granular, nb::handle split_on_features, nb::dict kwargs) {
    // Set before everything else because category_set, called further down, looks for the encoders
    // in it.
    self.attr("config") = kwargs;
    self.attr("continuous") = continuous.is_none() ? nb::object(nb::list()) : nb::borrow(continuous);
    self.attr("categorical") = categorical.is_none() ? nb::object(nb::list()) : nb::borrow(categorical);
    self.attr("maximize") = maximize;
    self.attr("find_most_granular") = find_most_granular;
    auto numeric_columns = [&] {
        nb::object numeric = kw_call(x.attr("select_dtypes"), {}, {{"include", nb::make_tuple(imp("numpy.number"))}});
        return nb::object(list_of(numeric.attr("columns")));
    };
    SharedTreeInputs *shared = SharedTreeInputs::current();
    // The record of a registered frame is consulted only when no search is open; inside a search
    // its own memory of the frame takes that place.
    std::shared_ptr<SharedFrame> unchanged = shared ? nullptr : shared_frame(x);
    if (unchanged && !unchanged->numeric_columns.is_valid()) unchanged->numeric_columns = numeric_columns();
    self.attr("num_dtypes") = shared      ? list_of(shared->remembered(x, nb::str("numeric columns"), numeric_columns))
                              : unchanged ? list_of(unchanged->numeric_columns)
                                          : numeric_columns();
    nb::list columns = list_of(x.attr("columns"));
    self.attr("split_on_features") = split_on_features.is_none() ? nb::object(list_of(columns)) : nb::borrow(split_on_features);
    bool has_categorical = supplied(self.attr("categorical")), has_continuous = supplied(self.attr("continuous"));
    // With one kind given, the other is every remaining column: for columns a, b, c and continuous
    // [a], categorical becomes [b, c]. With both given they stay as passed, so a column in neither
    // list is of no kind. An empty list counts as not given, and two empty lists lead to guessing.
    if (!has_categorical && has_continuous) {
        self.attr("categorical") = labels_not_in(columns, self.attr("continuous"));
    } else if (has_categorical && !has_continuous) {
        self.attr("continuous") = labels_not_in(columns, self.attr("categorical"));
    } else if (!has_categorical && !has_continuous) {
        // The guess is called through the tree's class, so a subclass can replace it with its own
        // static method.
        ColumnKinds guessed =
            column_kinds(self.type().attr("guess_categorical_continuous")(x, columns), "guess_categorical_continuous");
        self.attr("categorical") = labels_of(guessed.categorical, columns);
        self.attr("continuous") = labels_of(guessed.continuous, columns);
    }
    self.attr("threshold") = threshold;
    nb::dict cat_sets;
    self.attr("cat_sets") = cat_sets;
    // the frame's labels as a set where they hash (a look-up per category,
    // not a scan of every column), else the list itself
    nb::object labels = columns;
    try {
        labels = nb::set(columns);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
    }
    for (nb::handle name : self.attr("categorical")) {
        bool known;
        try {
            known = py_contains(labels, name);
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_TypeError)) throw;
            known = py_contains(columns, name);  // a name that does not hash
        }
        // A categorical name that is not a column of x gets no entry in cat_sets; reading x by
        // that name would raise.
        if (!known) continue;
        cat_sets[name] = category_set(self, x, name);
    }
    nb::dict base_kwargs;
    base_kwargs["x"] = x;
    base_kwargs["y"] = y;
    base_kwargs["min_samples"] = min_samples;
    base_kwargs["max_depth"] = max_depth;
    // The further keywords travel on to the base constructor, and this is how disjoint_mask gets
    // there. Keys the base does not name, such as encoders, end in its catch-all and stay readable
    // through config.
    for (auto [key, value] : kwargs) base_kwargs[key] = value;
    // The base constructor runs last, through the kept function and not through attribute lookup.
    // Nothing above may therefore rely on what it sets, such as x_columns, nodes or min_samples.
    call_kw(trees::base_tree_init.get(), nb::make_tuple(self), base_kwargs);
}

}  // namespace

void trees::share_unchanged_frame(nb::handle frame) {
    // Registering a frame again keeps the first record with everything already worked out for it.
    // Nothing refreshes a record, so the caller promises not to change the frame from here on.
    if (!shared_frames().find(frame, nb::none())) shared_frames().keep(frame, nb::none(), SharedFrame{});
}

namespace {
// Points at the innermost handed rows of the current thread, so trees grown on different threads
// do not see each other's.
thread_local trees::HandedSplitRows *handed_split_rows = nullptr;
}  // namespace

trees::HandedSplitRows::HandedSplitRows(nb::handle tree, nb::handle column_name, nb::object x_rows, nb::object y_rows)
    : tree(nb::borrow(tree)), column_name(nb::borrow(column_name)), x_rows(std::move(x_rows)), y_rows(std::move(y_rows)),
      outer_(handed_split_rows) {
    // The previous pointer was saved in outer_ before this line replaces it, and the destructor
    // puts it back. Objects of this type therefore form a stack and must be destroyed in the
    // reverse order of their creation, as local variables are.
    handed_split_rows = this;
}

trees::HandedSplitRows::~HandedSplitRows() { handed_split_rows = outer_; }

const trees::HandedSplitRows *trees::HandedSplitRows::of(nb::handle tree, nb::handle column_name) {
    HandedSplitRows *handed = handed_split_rows;
    // Tree and column name are compared by identity, and only the innermost entry is looked at. An
    // equal name held in another object gives null, and create_split_node then works the rows out
    // itself.
    return handed && handed->tree.is(tree) && handed->column_name.is(column_name) ? handed : nullptr;
}

bool trees::is_shared_values(nb::handle values) {
    if (SharedTreeInputs *run = SharedTreeInputs::current(); run && run->holds(values)) return true;
    return shared_values().find(values, nb::none()) != nullptr;
}

// Recognises the package's split functions by identity. A wrapper around one of them, or a
// function that merely does the same, is "other" and gets no shortcut.
trees::SplitKind trees::split_kind_of(nb::handle function) {
    SplitFunctions &split = split_functions();
    if (function.is(split.equal)) return SplitKind::equal;
    if (function.is(split.not_equal)) return SplitKind::not_equal;
    if (function.is(split.at_most)) return SplitKind::at_most;
    if (function.is(split.above)) return SplitKind::above;
    return SplitKind::other;
}

bool trees::zorq_is_split_feature(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("split_on_features"), acolumn); }

namespace {
bool zorq_is_categorical(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("categorical"), acolumn); }
bool zorq_is_continuous(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("continuous"), acolumn); }

// A NaN counts as none: it never wins, and any number beats it.
bool zorq_better_split_score(nb::handle self, nb::handle ascore1, nb::handle ascore2) {
    // Testing the first score before the second settles the case where both are missing: neither
    // is better, so the answer is false whichever way round they are passed.
    if (is_nan_or_none(ascore1)) return false;
    if (is_nan_or_none(ascore2)) return true;
    // Strict in both directions, so a tie is not an improvement. When minimising, 0.2 beats 0.3
    // because the operands change places.
    return truthy(self.attr("maximize")) ? py_gt(ascore1, ascore2) : py_gt(ascore2, ascore1);
}

bool score_is_nan(nb::handle score) { return !score.is_none() && is_nan_or_none(score); }

}  // namespace

// Decides whether a node stays a leaf. The limits on size and depth and the unusable scores are
// tested before find_most_granular, so they stop growth in that mode too; only the threshold is
// waived by it.
bool trees::zorq_stop_split(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    if (score.is_none()) return true;
    nb::object min_samples = self.attr("min_samples");
    // Zero or a negative minimum switches the size limit off. The test is strict: with a minimum
    // of 30, a node of 30 rows may still be split and one of 29 may not.
    if (py_gt(min_samples, nb::int_(0)) && py_gt(min_samples, anode.attr("number_of_samples"))) return true;
    nb::object max_depth = self.attr("max_depth");
    // The default of -1 sets no limit. With max_depth 2 the nodes at depth 0 and 1 may be split,
    // and those at depth 2 stay leaves.
    if (py_gt(max_depth, nb::int_(0)) && !py_gt(max_depth, anode.attr("depth"))) return true;
    if (py_eq(score, imp("numpy.inf"))) return true;
    // A NaN has to be caught here, since it compares false with any threshold and the last test
    // would let growth go on.
    if (score_is_nan(score)) return true;
    if (truthy(self.attr("find_most_granular"))) return false;
    nb::object threshold = self.attr("threshold");
    // Growth stops once the score is past the threshold in the wanted direction. With threshold
    // 0.5 and maximize set, 0.7 stops and 0.5 itself goes on; when minimising, 0.3 stops.
    return truthy(self.attr("maximize")) ? py_gt(score, threshold) : py_gt(threshold, score);
}

namespace {

// Hands score_split the function and symbol of the "==" side, the same pair that
// build_decision_tree uses for the left child. Passing the kept function object lets split_kind_of
// recognise it.
nb::object zorq_score_split_categorical(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return kw_call(replaceable(self, "score_split", trees::kTreeHook), {anode},
                   {{"split_feature", split_feature}, {"split_function", split_functions().equal},
                    {"split_value", split_value}, {"split_symbol", nb::str("==")}});
}
nb::object zorq_score_split_continuous(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return kw_call(replaceable(self, "score_split", trees::kTreeHook), {anode},
                   {{"split_feature", split_feature}, {"split_function", split_functions().at_most},
                    {"split_value", split_value}, {"split_symbol", nb::str("<=")}});
}

nb::object zorq_guess(nb::handle data, nb::handle acolumns) {
    return datasets::guess_categorical_and_continuous(data, acolumns);
}

// ---------------------------------------------------------------- segment names

// The literal of a split value in the tree's rules: an encoded column's
// decoded category, otherwise the value itself, each written in its own type
// (integer categories bare, texts quoted even when they look like numbers).
nb::str zorq_get_real_name(nb::handle self, nb::handle afeature, nb::handle avalue) {
    nb::object config = self.attr("config");
    if (nb::borrow<nb::dict>(config).contains("encoders")) {
        nb::object encoders = config["encoders"];
        if (truthy(encoders) && py_contains(encoders, afeature)) {
            // The encoder decodes sequences, so the code is passed as a list of one and the first
            // result taken. Converting to int first lets a code read from a float array work: 2.0
            // is looked up as 2.
            nb::list code;
            code.append(imp("builtins.int")(avalue));
            nb::object decoded = getitem(encoders[afeature].attr("inverse_transform")(code), 0);
            return text(rule_literal(decoded));
        }
    }
    return text(rule_literal(avalue));
}

// How the missing rows of a categorical column of the tree's frame `which`
// ("x" or "y") answer its exclusions: the frames' own dtypes decide (see
// nullable_columns).
MissingRows frame_missing_rows(nb::handle self, const char *which, nb::handle column) {
    // Answers Absent when the column is not in the frame or has no missing value. Otherwise the
    // answer is Dropped for a nullable column, whose exclusions leave missing rows out, and
    // Selected for the others, where a missing value counts as different and "!=" takes it.
    nb::object columns = self.attr(which[0] == 'x' ? "x_columns" : "y_columns");
    if (!py_contains(columns, column)) return MissingRows::Absent;
    // x's category set holds its column's values (decoded ones do not say)
    nb::object cat_sets = nb::getattr(self, "cat_sets", nb::none());
    bool decoded = nb::borrow<nb::dict>(self.attr("config")).contains("encoders");
    // Avoids a scan of the column when the set already made for it can tell. This works only for
    // x, and only if the config has no encoders at all, because decoded sets do not show what the
    // array holds.
    if (which[0] == 'x' && !decoded && nb::isinstance<nb::dict>(cat_sets) && nb::borrow<nb::dict>(cat_sets).contains(column)) {
        bool has_missing = false;
        for (nb::handle value : nb::borrow<nb::dict>(cat_sets)[column]) has_missing = has_missing || is_missing_value(value);
        if (!has_missing) return MissingRows::Absent;
        return py_contains(nullable_columns(self, which), column) ? MissingRows::Dropped : MissingRows::Selected;
    }
    nb::object array = tree_values(self, which[0] == 'x');
    Py_ssize_t position = column_position(columns, column);
    auto holds_missing = [&] {
        nb::object values = values_column(array, position);
        // A column found to be entirely plain text has no missing value, so the pandas.isna pass
        // over it is skipped.
        if (arrays::all_plain_text(values)) return nb::object(nb::bool_(false));
        return nb::object(nb::bool_(truthy(imp("numpy.any")(imp("pandas.isna")(values)))));
    };
    bool missing;
    SharedTreeInputs *run = SharedTreeInputs::current();
    if (run && run->holds(array)) {
        // the trees of one search look at a column of its arrays once
        missing = truthy(run->remembered(array, nb::make_tuple(nb::str("holds missing"), nb::int_(position)), holds_missing));
    } else if (std::shared_ptr<nb::dict> known = shared_values().find(array, nb::none())) {
        // the shared values of frames held unchanged answer once per column,
        // under a key no column can have
        static nb::object *missing_key = new nb::object(imp("builtins.object")());
        // The answers sit in a nested dict beside the distinct values that distinct_of keeps by
        // name in the same record. They are keyed by position, because the array itself has no
        // column names.
        if (!known->contains(*missing_key)) (*known)[*missing_key] = nb::dict();
        nb::dict by_position = nb::borrow<nb::dict>((*known)[*missing_key]);
        nb::int_ key(position);
        if (!by_position.contains(key)) by_position[key] = holds_missing();
        missing = truthy(by_position[key]);
    } else {
        missing = truthy(holds_missing());
    }
    if (!missing) return MissingRows::Absent;
    return py_contains(nullable_columns(self, which), column) ? MissingRows::Dropped : MissingRows::Selected;
}

// The missing rows of a categorical column over every frame the tree's
// rules select from, worked out once per tree and column.
MissingRows tree_missing_rows(nb::handle self, nb::handle column) {
    return kept_missing_rows(self, column, [&]() {
        MissingRows missing = frame_missing_rows(self, "x", column);
        // y is looked at only if its rows are chosen separately; otherwise rules select from x
        // alone and x's answer is enough.
        if (truthy(self.attr("disjoint_mask"))) missing = combined_missing_rows(missing, frame_missing_rows(self, "y", column));
        return missing;
    });
}

// The categories a simplified name may list in place of exclusions: those of
// every frame the rules select from. A comparison frame may hold a category
// the base lacks; the exclusions select its rows, the base's remaining
// categories would not. Worked out once per tree.
nb::object naming_category_sets(nb::handle self) {
    nb::object cat_sets = self.attr("cat_sets");
    // Without a separate y the tree's own sets are already complete and are returned as they are,
    // not copied, so callers should only read the result.
    if (!truthy(self.attr("disjoint_mask")) || !nb::isinstance<nb::dict>(cat_sets)) return cat_sets;
    nb::object kept = nb::getattr(self, "_naming_cat_sets", nb::none());
    if (!kept.is_none()) return kept;
    nb::object y_columns = self.attr("y_columns"), y = tree_values(self, false);
    nb::object config = self.attr("config");
    nb::object encoders = nb::borrow<nb::dict>(config).contains("encoders") ? nb::object(config["encoders"]) : nb::none();
    nb::dict sets;
    for (auto [name, values] : nb::borrow<nb::dict>(cat_sets)) {
        // Starts from a copy, so that adding y's values leaves the tree's cat_sets untouched. If x
        // has a, b and c and y also has d, the joined set has all four, and leaving out a is then
        // named as b, c and d, not as b and c.
        nb::set joined = nb::borrow<nb::set>(imp("builtins.set")(values));
        if (py_contains(y_columns, name)) {
            Py_ssize_t position = column_position(y_columns, name);
            auto column = [&] { return values_column(y, position); };
            // An encoded column of y holds codes, which must be decoded before they join x's set
            // of decoded categories; otherwise the set would mix the two.
            bool encoded = !encoders.is_none() && truthy(encoders) && py_contains(encoders, name);
            nb::object distinct =
                encoded ? imp("pandas.unique")(getitem(encoders, name).attr("inverse_transform")(
                              column().attr("astype")(imp("builtins.int"))))
                        : distinct_of(y, name, column);
            // a value equal to a known one (2.0 for 2) adds nothing
            for (nb::handle value : distinct) joined.add(value);
        }
        sets[name] = joined;
    }
    // The joined sets are stored on the tree and not made again, so later changes to cat_sets or y
    // do not reach them.
    nb::setattr(self, "_naming_cat_sets", sets);
    return sets;
}

nb::str zorq_simplify_segment_name(nb::handle self, nb::handle asegment_name, nb::handle) {
    // Called back by the simplifier for a column's missing rows, so that columns are examined only
    // when asked about. A column of None is answered with Unknown, as there is nothing to look up.
    MissingRowsOf missing_rows = [&](nb::handle column) {
        return column.is_none() ? MissingRows::Unknown : tree_missing_rows(self, column);
    };
    const std::string rule = utf8(asegment_name);
    // The shared pointer has to stay in scope until simplified_rule returns, because that function
    // gets only the raw pointer. An empty rule has no tree, and null is passed for it.
    std::shared_ptr<const kernels::Node> tree = rule.empty() ? nullptr : rule_tree(asegment_name, rule);
    return text(simplified_rule(rule, tree.get(), self.attr("categorical"), self.attr("continuous"),
                                naming_category_sets(self), missing_rows));
}

// ---------------------------------------------------------------- bindings

// A property of x and one of y: read as get(self, of_x), set as
// set(self, value, of_x).
template <nb::object (*get)(nb::handle, bool), void (*set)(nb::handle, nb::handle, bool)>
void def_x_and_y_properties(ClassNs &ns, std::array<const char *, 2> names, std::array<const char *, 2> docs) {
    // The getter and setter come in as template arguments, so these lambdas capture nothing and
    // can be used as plain functions. TreeNode uses the pair for its position lists and
    // BaseDecisionTree for x and y.
    ns.property_rw(
        names[0], [](nb::handle self) { return get(self, true); },
        [](nb::handle self, nb::handle value) { set(self, value, true); }, docs[0]);
    ns.property_rw(
        names[1], [](nb::handle self) { return get(self, false); },
        [](nb::handle self, nb::handle value) { set(self, value, false); }, docs[1]);
}

void def_tree_node(nb::module_ &m) {
    ClassNs ns(m, "TreeNode");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().a("x_mask", nb::none()).a("y_mask", nb::none()).a("depth", nb::int_(0))
                  .a("segment_name", nb::str("")).stars("kwargs"),
              &node_init);
    ns.method("isleaf", Sig().self().returns("bool"), &node_isleaf);
    def_x_and_y_properties<&node_positions, &set_node_positions>(
        ns, {"x_int_mask", "y_int_mask"},
        {"The positions of the rows of x_mask, as a list.", "The positions of the rows of y_mask, as a list."});
    trees::tree_node_class.define(m, ns.make());
}

void def_base_kinds_and_scores(ClassNs &ns) {
    abstract_with_body(ns, "is_categorical", Sig().self().at("acolumn", "str").returns("bool"),
                       &base_is_categorical, "Returns True when the feature is categorical.");
    abstract_with_body(ns, "is_continuous", Sig().self().at("acolumn", "str").returns("bool"),
                       &base_is_continuous, "Returns True when the feature is continuous.");
    // Registered as a plain method, unlike the hooks around it, so a subclass that leaves it out
    // still accepts every column as a candidate for splitting.
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"),
              &base_is_split_feature, "Returns True when the feature is a candidate for splitting.");
    abstract_with_body(ns, "calculate_score", Sig().self().at("anode", "TreeNode").returns("Any"),
                       &no_node_answer, "Returns a score for this node.");
    abstract_with_body(ns, "better_split_score", Sig().self().at("ascore1", "Any").at("ascore2", "Any").returns("bool"),
                       &base_better_split_score, "Returns True when the first split score is better than the second.");
    abstract_with_body(ns, "score_split_categorical",
                       Sig().self().at("anode", "TreeNode").at("split_value", "Any").at("split_feature", "str").returns("Any"),
                       &no_split_answer,
                       "Returns the score of splitting the node at a value of a categorical feature.");
    abstract_with_body(ns, "score_split_continuous",
                       Sig().self().at("anode", "TreeNode").at("split_value", "float").at("split_feature", "str").returns("Any"),
                       &no_split_answer,
                       "Returns the score of splitting the node at a value of a continuous feature.");
    ns.method("find_best_split", Sig().self().at("anode", "TreeNode").returns("Optional[Tuple[str, Number, Any]]"),
              &find_best_split,
              "Returns the best split of the node as (feature, value, score), or None.");
    abstract_with_body(ns, "stop_split", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &no_node_answer, "Returns True when splitting stops at the node.");
    abstract_with_body(ns, "get_real_name", Sig().self().at("afeature", "str").at("avalue", "int").returns("str"),
                       &base_get_real_name, "Returns the shown form of a value of a feature.");
    abstract_with_body(ns, "is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &base_is_node_segment_valid, "Returns True when the node is a valid segment.");
    ns.method("simplify_segment_name", Sig().self().at("asegment_name", "str").returns("str"),
              &base_simplify_segment_name, "Returns the simplified form of a segment rule.");
    ns.method("get_title", Sig().self().returns("str"), &base_get_title,
              "Returns the title of the tree.");
}

void def_base_growth_and_listings(ClassNs &ns) {
    ns.method("create_split_node",
              Sig().self().at("anode", "TreeNode").at("splitfunc", "Callable").at("split_value", "Any")
                  .at("split_symbol", "str").at("column_name", "str").returns("TreeNode"),
              &create_split_node,
              "Returns the child of the node for one side of a split.");
    ns.method("build_decision_tree", Sig().self().returns("None"),
              &build_decision_tree, "Builds the decision tree.");
    ns.method("get_segments", Sig().self().at("simplify", "bool", nb::bool_(true)).returns("SegmentSummaryDict"),
              &get_segments, "Returns the segments that meet the validity rules.");
    ns.method("get_all_segments",
              Sig().self().at("simplify", "bool", nb::bool_(true)).at("include_segments_below_min", "bool", nb::bool_(false))
                  .returns("SegmentSummaryDict"),
              &get_all_segments, "Returns the segments of the tree that hold enough rows.");
    ns.method("as_dot", Sig().self().returns("str"), &as_dot, "Returns the tree as Graphviz DOT text.");
}

void def_base_getters(ClassNs &ns) {
    ns.method("get_x_masked_feature", Sig().self().at("anode", "TreeNode").at("afeature", "Optional[str]", nb::none()),
              &get_x_masked_feature);
    ns.method("get_x_masked", Sig().self().at("anode", "TreeNode"), &get_x_masked);
    ns.method("get_y_masked_feature", Sig().self().at("anode", "TreeNode").at("afeature", "Optional[str]", nb::none()),
              &get_y_masked_feature);
    ns.method("get_y_masked", Sig().self().at("anode", "TreeNode"), &get_y_masked);
    abstract_with_body(ns, "exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &base_exceeds_threshold, "Returns True when the node's score exceeds the threshold.");
}

void def_base_tree(nb::module_ &m) {
    ClassNs ns(m, "BaseDecisionTree", "Abstract decision tree");
    ns.method("__init__",
              Sig().self().a("x").a("y").a("min_samples", nb::int_(2)).a("max_depth", nb::int_(-1))
                  .a("disjoint_mask", nb::bool_(false)).stars("kwargs"),
              &tree_init);
    def_base_kinds_and_scores(ns);
    def_base_growth_and_listings(ns);
    def_base_getters(ns);
    def_x_and_y_properties<&tree_array, &set_tree_array>(
        ns, {"x", "y"},
        {"The values of the frame x as one array (frame.to_numpy()), made when first read.",
         "The values of the frame y as one array (frame.to_numpy()), made when first read."});
    // Keeps the constructor function itself, taken from the namespace, so that zorq_init can call
    // it directly on a tree of any subclass.
    trees::base_tree_init.keep(ns.get("__init__"));
    trees::base_decision_tree_class.define(m, ns.make_abc());
    OwnSplitHooks &own = own_split_hooks();
    // Records the package's own getter next to its native counterpart, so the split search can
    // tell whether a tree still uses this getter or an override. A changed getter must be
    // registered here as well.
    own.get_x_masked_feature = ns.get("get_x_masked_feature");
    own.x_masked_feature = &get_x_masked_feature;
}

void def_zorq_rules(ClassNs &ns) {
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &trees::zorq_is_split_feature);
    ns.method("is_categorical", Sig().self().at("acolumn", "str").returns("bool"), &zorq_is_categorical);
    ns.method("is_continuous", Sig().self().at("acolumn", "str").returns("bool"), &zorq_is_continuous);
    ns.method("better_split_score", Sig().self().at("ascore1", "Any").at("ascore2", "Any").returns("bool"),
              &zorq_better_split_score);
    ns.method("get_real_name", Sig().self().at("afeature", "str").at("avalue", "int").returns("str"), &zorq_get_real_name);
    ns.method("simplify_segment_name",
              Sig().self().at("asegment_name", "str").at("quote_cat", "bool", nb::bool_(false)).returns("str"),
              &zorq_simplify_segment_name);
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::zorq_stop_split);
}

void def_zorq_scoring(ClassNs &ns) {
    // Marked abstract, so Python refuses to instantiate a tree class that does not define
    // score_split. Both score_split_categorical and score_split_continuous end in this hook.
    ns.ns["score_split"] = abstract_method(ns.function(
        "score_split",
        Sig().self().at("anode", "TreeNode").at("split_feature", "str").at("split_function", "Callable[[np.ndarray, Any], List[bool]]")
            .at("split_value", "Any").at("split_symbol", "str").returns("Any"),
        &no_score_split,
        "Returns the score of splitting the node at split_value of split_feature by split_function; split_symbol is "
        "a split symbol (used to create the segment name)."));
    ns.method("score_split_categorical",
              Sig().self().at("anode", "TreeNode").at("split_value", "Any").at("split_feature", "str").returns("Any"),
              &zorq_score_split_categorical);
    ns.method("score_split_continuous",
              Sig().self().at("anode", "TreeNode").at("split_value", "float").at("split_feature", "str").returns("Any"),
              &zorq_score_split_continuous);
    ns.method("exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::exceeds_threshold);
    ns.method("is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::is_node_segment_valid);
    ns.method("has_valid_children", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::has_valid_children);
    // Static because zorq_init calls it through the class with the frame and its columns only,
    // while the tree is still being set up.
    ns.staticmethod("guess_categorical_continuous",
                    Sig().a("data").at("acolumns", "List[str]").returns("Tuple[List[str], List[str]]"), &zorq_guess);
}

void def_zorq_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqBaseDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().a("x").a("y").at("continuous", "Optional[List[str]]", nb::none())
                  .at("categorical", "Optional[List[str]]", nb::none()).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("maximize", "bool", nb::bool_(true)).at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &zorq_init);
    def_zorq_rules(ns);
    def_zorq_scoring(ns);
    trees::zorq_base_tree_init.keep(ns.get("__init__"));
    // The base class is read back from the module, so def_base_tree must have run before this.
    trees::zorq_base_decision_tree_class.define(m, ns.make_abc(nb::make_tuple(m.attr("BaseDecisionTree"))));
    OwnSplitHooks &own = own_split_hooks();
    // These entries identify the package's own scoring and kind hooks. A subclass that overrides
    // one of them no longer matches its entry, and the search then has to call the hook instead of
    // relying on the native rule.
    own.score_split_categorical = ns.get("score_split_categorical");
    own.score_split_continuous = ns.get("score_split_continuous");
    own.better_split_score = ns.get("better_split_score");
    own.is_categorical = ns.get("is_categorical");
    own.is_continuous = ns.get("is_continuous");
}

void def_split_functions() {
    SplitFunctions &split = split_functions();
    // A second run must not replace the functions. They are recognised by identity, so ones
    // already handed out would turn into "other" and lose the shortcuts.
    if (split.equal.is_valid()) return;
    Sig two = Sig().a("column").a("value");
    split.equal = fn(nb::handle(), "split_equal", two, &split_equal);
    split.not_equal = fn(nb::handle(), "split_not_equal", two, &split_not_equal);
    split.at_most = fn(nb::handle(), "split_at_most", two, &split_at_most);
    split.above = fn(nb::handle(), "split_above", two, &split_above);
}

}  // namespace

ZQ_MODULE(init_core_algorithms_abstract_decision_tree, "zorq_quorvel.core.algorithms.abstract_decision_tree") {
    imp("numpy");
    imp("pandas");
    datasets::utils_module.get();
    from_import(m, "zorq_quorvel.core.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});
    // The order below matters: the split functions come first, the node conditions must be in the
    // module before their class is read from it, and BaseDecisionTree must exist before
    // ZorqBaseDecisionTree names it as its base.
    def_split_functions();
    def_tree_node(m);
    trees::def_node_conditions(m);
    trees::node_conditions_class.define(m, m.attr("_NodeConditions"));
    def_base_tree(m);
    def_zorq_tree(m);
}

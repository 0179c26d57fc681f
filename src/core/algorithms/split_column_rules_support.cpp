// What a drift tree's rules say of its columns (see
// split_column_rules_support.h).
#include "core/algorithms/split_column_rules_support.h"
#include "core/algorithms/segment_rules_support.h"

namespace zq::trees {

namespace {

// The tree's rule `name` is `own`: its class's, and none set on the tree itself.
bool is_own(nb::handle tree, const char *name, nb::handle own) {
    if (!own.is_valid() || !nb::getattr(tree.type(), name, nb::none()).is(own)) return false;
    nb::object attributes = nb::getattr(tree, "__dict__", nb::none());
    return !nb::isinstance<nb::dict>(attributes) || !nb::borrow<nb::dict>(attributes).contains(name);
}

bool hashable(nb::handle name) {
    if (PyObject_Hash(name.ptr()) != -1) return true;
    PyErr_Clear();
    return false;
}

bool holds(nb::handle set, nb::handle name) {
    const int found = PySet_Contains(set.ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

}  // namespace

ColumnRules::ColumnRules(nb::handle tree, nb::handle y_columns, nb::handle own_is_split_feature,
                         nb::handle own_is_categorical, nb::handle own_is_continuous) {
    if (!is_own(tree, "is_split_feature", own_is_split_feature) || !is_own(tree, "is_categorical", own_is_categorical) ||
        !is_own(tree, "is_continuous", own_is_continuous))
        return;
    nb::object split_on = tree.attr("split_on_features"), categorical = tree.attr("categorical"),
               continuous = tree.attr("continuous");
    // a list or a tuple answers `in` as a set of its items does (a text would not)
    for (nb::handle names : {split_on.ptr(), categorical.ptr(), continuous.ptr()})
        if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return;
    try {
        split_on_ = checked(PySet_New(split_on.ptr()));
        categorical_ = checked(PySet_New(categorical.ptr()));
        continuous_ = checked(PySet_New(continuous.ptr()));
        score_feature_ = tree.attr("score_feature");
        for (Py_ssize_t position = 0, count = py_len(y_columns); position < count; ++position) {
            nb::object name = y_columns[nb::int_(position)];
            if (!hashable(name)) return;
            if (!y_places_.contains(name)) y_places_[name] = nb::int_(position);
        }
        native_ = true;
    } catch (nb::python_error &error) {
        // names that cannot be hashed (or no list of them): the rules are asked
        if (!error.matches(PyExc_TypeError)) throw;
    }
}

std::optional<bool> ColumnRules::scored(nb::handle feature, bool &categorical) const {
    if (!native_ || !hashable(feature)) return std::nullopt;
    // the drift tree's is_split_feature: a split feature, not the scored one
    if (!holds(split_on_, feature) || py_eq(feature, score_feature_)) return false;
    categorical = holds(categorical_, feature);
    if (!categorical && !holds(continuous_, feature)) return false;
    require_rule_name(feature);
    return true;
}

std::optional<Py_ssize_t> ColumnRules::y_place(nb::handle feature) const {
    if (!native_ || !hashable(feature)) return std::nullopt;
    nb::dict places = y_places_;
    return places.contains(feature) ? nb::cast<Py_ssize_t>(places[feature]) : (Py_ssize_t)-1;
}

}  // namespace zq::trees

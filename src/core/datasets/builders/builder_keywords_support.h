// The keywords of the dataset builders that the pandas and the Spark builders
// share: the column roles of the constructors (target_feature ...
// date_features) and of the `dataset` / `datasets` entry points (label ...
// date_col), one list of fields for both, with the signature sections made
// from it and the hand-over of an entry point's roles to a constructor. Also
// the check of the column names an entry point is given. Nothing here touches
// a back end's frames beyond their column labels.
#pragma once

#include "host/host.h"
#include "host/names.h"

#include <string>

namespace zq::builders {

// " The columns are: 'a', 'b'." after the refusal of a column name the data
// does not have (the pandas and the Spark builders alike).
inline std::string columns_text(nb::handle columns) { return " The columns are: " + joined_reprs(columns, 20) + "."; }

// One column role: the entry point's keyword, the constructor's keyword and
// the annotation both declare. Every role is None by default.
struct RoleKeyword {
    const char *entry;
    const char *constructor;
    const char *annotation;
};

enum RoleIndex { LABEL, PREDICTION, CATEGORICAL, CONTINUOUS, IDENTIFIER, DATE, ROLE_COUNT };

inline constexpr RoleKeyword ROLE_KEYWORDS[ROLE_COUNT] = {
    {"label", "target_feature", "Optional[str]"},
    {"prediction", "prediction_feature", "Optional[str]"},
    {"cat_col", "cat_features", "Optional[List[str]]"},
    {"cont_col", "cont_features", "Optional[List[str]]"},
    {"id_col", "id_features", "Optional[List[str]]"},
    {"date_col", "date_features", "Optional[List[str]]"},
};

// The roles an entry point was given, in the order of ROLE_KEYWORDS.
struct EntryRoles {
    nb::object values[ROLE_COUNT];
};

// A role list read once: an iterable of names (an iterator, a generator, a
// set, a tuple) becomes a list of its own, so the checks and the build read
// the same names (an iterator read by a check would leave the build none).
// None, text and a value that cannot be iterated (one label) stay as given.
inline nb::object read_once(nb::handle role) {
    if (role.is_none() || nb::isinstance<nb::str>(role) || !nb::hasattr(role, "__iter__")) return nb::borrow(role);
    return nb::list(role);
}

// The roles of an entry point, each role list read once.
inline EntryRoles entry_roles(nb::handle label, nb::handle prediction, nb::handle cat_col, nb::handle cont_col,
                              nb::handle id_col, nb::handle date_col) {
    return EntryRoles{{nb::borrow(label), nb::borrow(prediction), read_once(cat_col), read_once(cont_col),
                       read_once(id_col), read_once(date_col)}};
}

// The keywords that follow the roles in every builder: the date conversion
// of the constructors and the dataset's name (`dataset_name` in the
// constructors, `name` in the entry points).
inline constexpr const char *CONVERT_DATES = "convert_date_cols";
inline constexpr const char *DATETIME_FORMAT = "datetime_format";
inline constexpr const char *DATASET_NAME = "dataset_name";

// ---------------------------------------------------------------- signatures

// The Spark bias builder's constructors know the prediction column as
// `predicted_feature`.
inline constexpr const char *PREDICTED_FEATURE = "predicted_feature";

// The constructor's keyword of `role`: its own, or `prediction_keyword` for
// the prediction column.
inline const char *constructor_keyword(int role, const char *prediction_keyword) {
    return role == PREDICTION && prediction_keyword ? prediction_keyword : ROLE_KEYWORDS[role].constructor;
}

// The constructors' roles, target_feature ... date_features, in that order.
inline Sig &role_params(Sig &sig, const char *prediction_keyword = nullptr) {
    for (int role = 0; role < ROLE_COUNT; ++role)
        sig.at(constructor_keyword(role, prediction_keyword), ROLE_KEYWORDS[role].annotation, nb::none());
    return sig;
}

// The entry points' roles from `first` up to (not including) `end`, in the
// order of ROLE_KEYWORDS: the entry points place label ... cont_col together
// and id_col, date_col further on.
inline Sig &entry_role_params(Sig &sig, RoleIndex first = LABEL, RoleIndex end = IDENTIFIER) {
    for (int role = first; role < end; ++role)
        sig.at(ROLE_KEYWORDS[role].entry, ROLE_KEYWORDS[role].annotation, nb::none());
    return sig;
}

// ---------------------------------------------------------------- hand-over

// The entry point's roles under the constructors' keywords.
inline void add_entry_roles(nb::dict &arguments, const EntryRoles &roles, const char *prediction_keyword = nullptr) {
    for (int role = 0; role < ROLE_COUNT; ++role)
        arguments[constructor_keyword(role, prediction_keyword)] = roles.values[role];
}

// The date conversion and the dataset name of an entry point.
inline void add_entry_tail(nb::dict &arguments, nb::handle convert_date_cols, nb::handle datetime_format,
                           nb::handle name) {
    arguments[CONVERT_DATES] = convert_date_cols;
    arguments[DATETIME_FORMAT] = datetime_format;
    arguments[DATASET_NAME] = name;
}

// ---------------------------------------------------------------- column names

// Refuses, with `error` (the builder's DatasetError), names under the
// keyword `keyword` (None, one name or a list) that are not among the
// columns `known`: such a name would be passed over (a misspelt continuous
// column makes every other column categorical) or refused later in words
// that do not say which name is wrong. The message names the keyword, the
// unknown names and the columns.
inline void require_columns_named(nb::handle error, const std::string &keyword, nb::handle names, nb::handle known) {
    nb::list unknown = unknown_names(names, known);
    if (unknown.size() == 0) return;
    raise(error, keyword + " names " + (unknown.size() == 1 ? "a column" : "columns") +
                     " that the data does not have: " + joined_reprs(unknown) + ". The columns are: " +
                     joined_reprs(known, 20) + ".");
}

// Refuses as the one column `keyword` names (label, target_feature,
// prediction ...) anything that is no column label: a Series, a frame, an
// array or a list of values would be read for its truth value or hashed deep
// in pandas ("The truth value of a Series is ambiguous"). `values_keyword`
// is the keyword that takes the values themselves, if any.
inline void require_column_label(nb::handle value, const char *keyword, const char *values_keyword) {
    if (value.is_none()) return;
    bool values = zq::isinstance(value, imp("pandas.Series")) || zq::isinstance(value, imp("pandas.DataFrame")) ||
                  zq::isinstance(value, imp("numpy.ndarray"));
    if (!values && PyObject_Hash(value.ptr()) != -1) return;
    PyErr_Clear();
    std::string message = std::string("The argument ") + keyword +
                          " must be the name of a column of the data (such as a str), not " +
                          zq::str(value.type().attr("__name__")) + ".";
    if (values_keyword != nullptr)
        message += std::string(" To hand over the values themselves, pass them as ") + values_keyword +
                   "= and leave them out of the features.";
    raise_type_error(message);
}

// The check above for each role list of an entry point (cat_col ... date_col)
// against the labels `columns`.
inline void require_known_columns(nb::handle error, const EntryRoles &roles, nb::handle columns) {
    require_column_label(roles.values[LABEL], ROLE_KEYWORDS[LABEL].entry, "target");
    require_column_label(roles.values[PREDICTION], ROLE_KEYWORDS[PREDICTION].entry, nullptr);
    nb::list known;
    for (nb::handle column : columns) known.append(column);
    for (int role = CATEGORICAL; role < ROLE_COUNT; ++role)
        require_columns_named(error, ROLE_KEYWORDS[role].entry, roles.values[role], known);
}

// ---------------------------------------------------------------- checks of the rows, on either back end

// Refuses, with `error` (the builder's DatasetError), a target column that
// has `missing` missing values among its `rows`: the metrics cannot score
// those rows and would fail deep in the metric libraries. The pandas and the
// Spark builders both refuse with this one message.
inline void refuse_missing_target_count(nb::handle error, nb::handle target_name, long long missing, long long rows) {
    if (missing == 0) return;
    raise(error, "The target column " + zq::repr(target_name) + " has " + std::to_string(missing) + " missing value" +
                     (missing == 1 ? "" : "s") + " among its " + std::to_string(rows) +
                     " rows; a row without a target cannot be scored. Drop or fill them before building the "
                     "dataset, for example with frame.dropna(subset=[" + zq::repr(target_name) + "]).");
}

// ---------------------------------------------------------------- the bias builders' protected column

// The protected column's name of a BiasParams record (None without one).
inline nb::object protected_of(nb::handle bias_params) {
    return bias_params.is_none() ? nb::none() : nb::object(bias_params.attr("protected"));
}

// The protected column and whether it stays among the features, under the
// constructors' keywords.
inline void add_protected_arguments(nb::dict &arguments, nb::handle bias_params,
                                    nb::handle remove_protected_from_features) {
    arguments["protected_feature"] = protected_of(bias_params);
    arguments["retain_protected_feature"] = nb::bool_(!truthy(remove_protected_from_features));
}

// The role lists and the protected column of a bias builder's entry point,
// each name refused unless it is one of `columns`.
inline void require_entry_columns(nb::handle error, const EntryRoles &roles, nb::handle bias_params,
                                  nb::handle columns) {
    require_known_columns(error, roles, columns);
    // one column label, which may itself be a tuple
    nb::list protected_column;
    nb::object protected_name = protected_of(bias_params);
    if (!protected_name.is_none()) protected_column.append(protected_name);
    require_columns_named(error, "bias_params.protected", protected_column, nb::list(columns));
}

}  // namespace zq::builders

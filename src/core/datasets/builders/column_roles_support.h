// The column roles of the data-frame constructors: the categorical features
// (named, then guessed), the kind of the target, the date-time columns taken
// as dates, and the warnings on numbers and free text the guess types
// categorical.
#pragma once

#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/column_guess_support.h"
#include "host/host.h"
#include "host/names.h"
#include "host/text.h"

#include <string>

namespace zq {
namespace builders {

// What the data-frame constructors were told about the columns.
struct GivenRoles {
    nb::handle cat_features, cont_features, id_features, date_features;
};

struct InferredRoles {
    nb::list categorical;  // the categorical feature labels, in column order
    bool target_continuous = false;
};

// str(label)
inline nb::object text_of_label(nb::handle label) { return checked(PyObject_Str(label.ptr())); }

// The labels of `labels` that are not in `excluded`, in the order of
// `labels`, each once.
inline nb::list labels_not_in(nb::handle labels, nb::handle excluded) {
    nb::list kept;
    for (nb::handle label : labels)
        if (!py_contains(excluded, label) && !py_contains(kept, label)) kept.append(label);
    return kept;
}

// The guess types a numeric column categorical when it has few distinct
// values for its number of rows, so the same column can change type as the
// data grows. One warning per build names each numeric column typed so, with
// its distinct count and the keyword that keeps it continuous.
inline void warn_numbers_typed_categorical(nb::handle m, nb::handle features, nb::handle categorical) {
    nb::list described, names;
    nb::object dtypes = features.attr("dtypes");
    Py_ssize_t position = 0;
    for (nb::handle label : features.attr("columns")) {
        if (py_contains(categorical, label) && !py_contains(names, label)) {
            if (datasets::is_numeric_dtype(dtypes.attr("iloc")[nb::int_(position)])) {
                nb::object column = features.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                                                          nb::int_(position))];
                Py_ssize_t distinct = py_len(column.attr("unique")());
                described.append(nb::str((zq::repr(label) + " (" + std::to_string(distinct) + " distinct values)").c_str()));
                names.append(label);
            }
        }
        ++position;
    }
    if (names.size() == 0) return;
    std::string listing = zq::str(nb::str(", ").attr("join")(described));
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("Numeric columns typed categorical because they have fewer than one distinct value per "
                         "1000 rows: %s. Pass cont_col=%s to keep them continuous.",
                         nb::str(listing.c_str(), listing.size()), nb::repr(names));
}

// The same rule types a numeric target of two values (0 and 1, say)
// continuous in data of fewer than 2000 rows and categorical in larger data,
// so two samples of one table can read their target two ways (a class label
// in one, a number in the other). The build says so, with the keyword that
// types it categorical.
inline void warn_two_valued_target_continuous(nb::handle m, nb::handle target, nb::handle target_name) {
    if (!datasets::is_numeric_dtype(target.attr("dtype"))) return;
    Py_ssize_t distinct = nb::cast<Py_ssize_t>(target.attr("nunique")());
    if (distinct != 2) return;
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("The numeric target %r has two distinct values and is typed continuous: a numeric column is "
                         "typed categorical only with fewer than one distinct value per 1000 rows, and the data has "
                         "%d rows. Pass cat_col=[%r] to type it categorical (a class label).",
                         target_name, nb::int_(py_len(target)), target_name);
}

// A text column with about one distinct value per row (notes, comments,
// names) is typed categorical by the guess, and every scan of categories then
// reads each row as a category of its own (a comparison dataset's rows are
// all "unknown"). One warning per build names each such column the caller
// did not name, with its distinct count and how to leave it out.
inline void warn_free_text_typed_categorical(nb::handle m, nb::handle features, nb::handle categorical) {
    // at least this many values, nine in ten of them distinct
    constexpr Py_ssize_t kFewestValues = 20;
    constexpr double kDistinctShare = 0.9;
    nb::object infer_dtype = imp("pandas.api.types.infer_dtype");
    nb::list described, names;
    Py_ssize_t position = 0;
    for (nb::handle label : features.attr("columns")) {
        const Py_ssize_t here = position++;
        if (!py_contains(categorical, label) || py_contains(names, label)) continue;
        nb::object column = every_row_of(features, nb::int_(here));
        if (!py_eq(kw_call(infer_dtype, {column}, {{"skipna", nb::bool_(true)}}), nb::str("string"))) continue;
        Py_ssize_t present = nb::cast<Py_ssize_t>(column.attr("count")());
        Py_ssize_t distinct = nb::cast<Py_ssize_t>(column.attr("nunique")());
        if (present < kFewestValues || (double)distinct < kDistinctShare * (double)present) continue;
        described.append(nb::str((zq::repr(label) + " (" + std::to_string(distinct) + " distinct values in " +
                                  std::to_string(present) + " rows)")
                                     .c_str()));
        names.append(label);
    }
    if (names.size() == 0) return;
    std::string listing = zq::str(nb::str(", ").attr("join")(described));
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("Text columns with about one distinct value per row typed categorical: %s. Each row is a "
                         "category of its own to the scans of categories. Pass id_col=%s to leave them out of the "
                         "features (or drop them from the frame), or cat_col to keep them categories.",
                         nb::str(listing.c_str(), listing.size()), nb::repr(names));
}

// The date features the constructors use: the named ones, then every
// feature column of a date-time type (time zone or not) that the caller named
// in no role. Such a column is a date as a named one is; taken as a number or
// a category it would end the model's fit deep in scikit-learn and read as a
// perfect leak of the target. One warning names the columns taken so.
inline nb::object with_detected_dates(nb::handle m, nb::handle features, const GivenRoles &given) {
    nb::object is_datetime = imp("pandas.api.types.is_datetime64_any_dtype");
    nb::list named;
    for (nb::handle role : {given.cat_features, given.cont_features, given.id_features, given.date_features})
        if (!role.is_none())
            for (nb::handle label : role) named.append(label);
    nb::list detected;
    Py_ssize_t position = 0;
    for (nb::handle label : features.attr("columns")) {
        nb::object column = every_row_of(features, nb::int_(position++));
        if (!py_contains(named, label) && !py_contains(detected, label) && truthy(is_datetime(column.attr("dtype"))))
            detected.append(label);
    }
    if (detected.size() == 0) return nb::borrow(given.date_features);
    logger(zq::str(m.attr("__name__")))
        .attr("warning")("Columns of a date-time type taken as date features (left out of the features a model "
                         "and the scans read): %s. Name them in date_col to say so.",
                         nb::repr(detected));
    nb::list dates = given.date_features.is_none() ? nb::list() : nb::list(given.date_features);
    for (nb::handle label : detected) dates.append(label);
    return dates;
}

// Column roles of the data-frame constructors.
//   data         the frame the target lives in (working or combined frame)
//   target_pos   the target column's position in `data`
//   target_name  the target's name as the builder will know it
//   features     the frame of the feature columns
//   reference    labels every categorical name must be found in
// The categorical names keep the column order (or the order given), never a
// set's order, so a dataset's roles read the same on every run.
inline InferredRoles infer_roles(nb::handle m, nb::handle data, Py_ssize_t target_pos, nb::handle target_name,
                                 nb::handle features, const GivenRoles &given, nb::handle reference) {
    // guess_cont_cat_col(data, names_col)
    auto guess = [](nb::handle data, nb::handle names) { return datasets::guess_categorical_and_continuous(data, names); };
    InferredRoles roles;
    nb::list candidates = given.cat_features.is_none() ? nb::list() : nb::list(given.cat_features);

    // kind of the target: categorical when named so, else as guessed
    if (py_contains(candidates, target_name)) {
        candidates.attr("remove")(target_name);
        roles.target_continuous = false;
    } else {
        nb::list position;
        position.append(nb::int_(target_pos));
        nb::list label;
        label.append(getitem(data.attr("columns"), target_pos));
        nb::object guessed_categorical = getitem(guess(every_row_of(data, position), label), 0);
        roles.target_continuous = py_len(guessed_categorical) == 0;
        if (roles.target_continuous) warn_two_valued_target_continuous(m, every_row_of(data, nb::int_(target_pos)), target_name);
    }

    // categorical features: the named ones, then every column the caller did
    // not name that the guess types categorical. A column keeps the type it
    // has without names when other columns are named (naming the continuous
    // columns a warning advises must not turn a third column categorical).
    nb::object feature_labels = features.attr("columns");
    // a continuous name of no column would be passed over: refused as the
    // role setters refuse names that are not features
    nb::list unknown_continuous = unknown_names(given.cont_features, nb::list(data.attr("columns")));
    if (unknown_continuous.size() > 0)
        raise_dataset_error(m, "The features " + set_text(unknown_continuous) + " are not in the set");
    nb::list categorical = candidates;
    nb::set named = given.cont_features.is_none() ? nb::set() : nb::set(given.cont_features);
    for (nb::handle label : candidates) named.add(label);
    // the guess gives the text of each label: a column is categorical when
    // its label's text is among them; the label itself is kept
    nb::set guessed(getitem(guess(features, nb::list(feature_labels)), 0).attr("tolist")());
    nb::list guessed_unnamed;
    for (nb::handle label : feature_labels)
        if (guessed.contains(text_of_label(label)) && !named.contains(label) && !py_contains(guessed_unnamed, label))
            guessed_unnamed.append(label);
    warn_numbers_typed_categorical(m, features, guessed_unnamed);
    nb::list text_candidates = guessed_unnamed;
    for (nb::handle excluded : {given.id_features, given.date_features})
        if (!excluded.is_none()) text_candidates = labels_not_in(text_candidates, nb::set(excluded));
    warn_free_text_typed_categorical(m, features, text_candidates);
    for (nb::handle label : guessed_unnamed)
        if (!py_contains(categorical, label)) categorical.append(label);
    for (nb::handle excluded : {given.id_features, given.date_features})
        if (!excluded.is_none()) categorical = labels_not_in(categorical, nb::set(excluded));
    for (nb::handle name : categorical)
        if (!py_contains(reference, name))
            raise_dataset_error(m, "Categorical features specified that are not present in dataframe.");
    roles.categorical = categorical;
    return roles;
}

}  // namespace builders
}  // namespace zq

// What two datasets let a check compare: the features (and the target) that
// a comparison dataset lacks or holds in another kind, and the one warning
// that names them before a scan passes them over.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"
#include "host/names.h"

#include <string>
#include <vector>

namespace zq::datasets {

// A feature (or the target) that the two datasets do not let a scan compare.
struct NotCompared {
    nb::object name;
    std::string reason;  // "it is missing from the comparison dataset", ...
};

// Whether a column holds text: its type is not numeric and some value (or
// category) is a string. Text that reads as numbers is text all the same:
// the measures would bin or count it as categories.
inline bool holds_strings(nb::handle values) {
    nb::object dtype = nb::getattr(values, "dtype", nb::none());
    nb::handle types = imp("pandas.api.types");
    nb::object inspected = nb::borrow(values);
    if (!dtype.is_none()) {
        if (truthy(types.attr("is_numeric_dtype")(dtype)) || truthy(types.attr("is_bool_dtype")(dtype))) return false;
        if (truthy(imp("builtins.isinstance")(dtype, imp("pandas.CategoricalDtype"))))
            inspected = dtype.attr("categories");
    }
    nb::object kind = kw_call(types.attr("infer_dtype"), {inspected}, {{"skipna", nb::bool_(true)}});
    for (const char *text : {"string", "bytes", "mixed", "mixed-integer", "mixed-integer-float"})
        if (py_eq(kind, nb::str(text))) return true;
    return false;
}

// Why two columns cannot be compared, or "" when they can: one holds numbers
// and the other text, so no measure reads both alike.
inline std::string kind_gap(bool base_text, bool comparison_text) {
    if (base_text == comparison_text) return "";
    auto kind = [](bool text) { return std::string(text ? "text" : "numbers"); };
    return "it holds " + kind(base_text) + " in the dataset but " + kind(comparison_text) + " in the comparison dataset";
}
// The same for a column of two datasets (a feature, or the target), asked of
// their back end.
inline std::string column_kind_gap(nb::handle base, nb::handle comparison, nb::handle name, bool target) {
    primitives::ColumnRef column{nb::borrow(name), target};
    return kind_gap(primitives::holds_text(base, column), primitives::holds_text(comparison, column));
}

inline std::string kind_gap(nb::handle base_values, nb::handle comparison_values) {
    return kind_gap(holds_strings(base_values), holds_strings(comparison_values));
}

// The features of `features` the comparison dataset holds with values of the
// kind the dataset holds (appended to `comparable`, in order), and the others.
inline std::vector<NotCompared> split_comparable(nb::handle base, nb::handle comparison, nb::handle features,
                                                 nb::list &comparable) {
    std::vector<NotCompared> gaps;
    nb::object comparison_names = comparison.attr("feature_names");
    for (nb::handle feature : features) {
        std::string reason = !py_contains(comparison_names, feature)
                                 ? std::string("it is missing from the comparison dataset")
                                 : column_kind_gap(base, comparison, feature, false);
        if (reason.empty())
            comparable.append(feature);
        else
            gaps.push_back({nb::borrow(feature), reason});
    }
    return gaps;
}

// The same split, the kinds read as column facts of each dataset (one
// request per dataset, every feature at once).
inline std::vector<NotCompared> split_comparable_kinds(nb::handle dataset, nb::handle comparison, nb::handle features,
                                                       nb::list &comparable) {
    nb::object comparison_names = comparison.attr("feature_names");
    primitives::FactsRequest request;
    for (nb::handle feature : features)
        if (py_contains(comparison_names, feature)) request.kinds.append(feature);
    primitives::ColumnFacts mine = primitives::column_facts(dataset, request),
                            theirs = primitives::column_facts(comparison, request);
    std::vector<NotCompared> gaps;
    for (nb::handle feature : features) {
        std::string reason = !py_contains(comparison_names, feature)
                                 ? std::string("it is missing from the comparison dataset")
                                 : kind_gap(py_contains(mine.text, feature), py_contains(theirs.text, feature));
        if (reason.empty())
            comparable.append(feature);
        else
            gaps.push_back({nb::borrow(feature), reason});
    }
    return gaps;
}

// The target, when the comparison dataset holds it as values of another kind.
inline void add_target_gap(nb::handle base, nb::handle comparison, std::vector<NotCompared> &gaps) {
    std::string gap = column_kind_gap(base, comparison, base.attr("target_name"), true);
    // "it holds ..." becomes "the target holds ..."
    if (!gap.empty()) gaps.push_back({base.attr("target_name"), "the target" + gap.substr(2)});
}

// One warning naming every column `operation` left out and why.
inline void warn_not_compared(nb::handle log, const char *operation, const std::vector<NotCompared> &gaps) {
    if (gaps.empty()) return;
    std::string listed;
    for (const NotCompared &gap : gaps)
        listed += (listed.empty() ? "" : "; ") + zq::repr(gap.name) + ": " + gap.reason;
    log.attr("warning")(nb::str(("{} could not compare " + std::to_string(gaps.size()) +
                                 (gaps.size() == 1 ? " column" : " columns") +
                                 " of the dataset with the comparison dataset and left " +
                                 (gaps.size() == 1 ? "it" : "them") + " out ({}). The other columns were compared.")
                                    .c_str())
                            .format(operation, nb::str(listed.c_str())));
}

}  // namespace zq::datasets

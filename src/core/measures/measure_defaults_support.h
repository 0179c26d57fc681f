// The defaults of the drift measures, in one table: the interval a value is
// tested against when the caller gives none, the side on which a value
// drifts, and the rows a side below which the default interval flags columns
// that have not drifted. The drift scans, the drift test steps of the
// pipelines and the scans' documentation read them here.
#pragma once

#include "host/host.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace zq::measures {

// Where a measure's value drifts: a distance or a divergence above its
// interval, a p-value below it.
enum class DriftSide { Above, Below };

struct MeasureDefault {
    const char *name;
    double lower, upper;     // the default interval
    DriftSide drifts;        // the side of the interval on which a value is drift
    long minimum_rows;       // rows a side below which the scans warn; 0: none
    const char *value_kind;  // what the documentation calls the value ("p-value"), or nullptr
};

// psi and Jensen-Shannon: chosen so that, from 400 rows a side, about one
// untouched column in two hundred is flagged while a shift of half a
// standard deviation is flagged at every sample size (a higher interval
// misses it in large samples, where the binned value nears its limit:
// about 0.25 for psi, 0.17 for Jensen-Shannon); below 400 rows a side the
// scans warn. The Kolmogorov-Smirnov p-value flags untouched columns at
// its own level (0.05) whatever the size, and half a deviation from 200
// rows a side (bench/study_drift_defaults.py measures all three).
inline constexpr MeasureDefault DRIFT_MEASURE_DEFAULTS[] = {
    {"psi", 0.0, 0.2, DriftSide::Above, 400, nullptr},
    {"jensen_shannon", 0.0, 0.15, DriftSide::Above, 400, nullptr},
    {"kolmogorov_smirnov", 0.05, 1.0, DriftSide::Below, 0, "p-value"},
    {"earth_mover_distance", 0.0, 0.2, DriftSide::Above, 0, nullptr},
    {"jensen_shannon_distance", 0.0, 0.2, DriftSide::Above, 0, nullptr},
    {"kl_divergence", 0.0, 0.2, DriftSide::Above, 0, nullptr},
};

// The interval the drift root-cause forms search a measure with when the
// caller gives it none and the measure drifts above it (one that drifts
// below is searched below its own default interval): one for every measure.
inline constexpr double ROOT_CAUSE_DRIFT_LOWER = 0.0;
inline constexpr double ROOT_CAUSE_DRIFT_UPPER = 0.2;

// The table's entry of `name`, or nullptr.
inline const MeasureDefault *measure_default(const char *name) {
    for (const MeasureDefault &entry : DRIFT_MEASURE_DEFAULTS)
        if (std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

// measure name -> its default (lower, upper) interval, in the table's order
inline nb::dict default_intervals() {
    nb::dict intervals;
    for (const MeasureDefault &entry : DRIFT_MEASURE_DEFAULTS)
        intervals[entry.name] = nb::make_tuple(entry.lower, entry.upper);
    return intervals;
}

// the names of the measures whose drift side is below
inline nb::frozenset drift_below_measures() {
    nb::list names;
    for (const MeasureDefault &entry : DRIFT_MEASURE_DEFAULTS)
        if (entry.drifts == DriftSide::Below) names.append(nb::str(entry.name));
    return nb::frozenset(names);
}

// measure name -> the rows a side below which its default interval flags
// columns that have not drifted (the measures that have such a size)
inline nb::dict default_interval_minimum_rows() {
    nb::dict rows;
    for (const MeasureDefault &entry : DRIFT_MEASURE_DEFAULTS)
        if (entry.minimum_rows > 0) rows[entry.name] = nb::int_(entry.minimum_rows);
    return rows;
}

// "psi above 0.2, jensen_shannon above 0.15 and a kolmogorov_smirnov
// p-value below 0.05": what the default intervals of `names` call drift.
inline std::string default_drift_wording(std::initializer_list<const char *> names) {
    std::string wording;
    size_t position = 0;
    for (const char *name : names) {
        const MeasureDefault *entry = measure_default(name);
        if (entry == nullptr) continue;
        if (position > 0) wording += position + 1 == names.size() ? " and " : ", ";
        ++position;
        bool below = entry->drifts == DriftSide::Below;
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", below ? entry->lower : entry->upper);
        if (entry->value_kind) wording += std::string("a ") + name + " " + entry->value_kind;
        else wording += name;
        wording += std::string(below ? " below " : " above ") + bound;
    }
    return wording;
}

// A bound as Python writes the float: "0.05", "1.0".
inline std::string bound_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    std::string written = text;
    if (written.find_first_of(".en") == std::string::npos) written += ".0";
    return written;
}

inline std::string interval_text(double lower, double upper) {
    return "(" + bound_text(lower) + ", " + bound_text(upper) + ")";
}

// The default intervals of `names` from the table: "(0.0, 0.2) each" when
// they share one, else "name (lower, upper)" for each.
inline std::string default_intervals_wording(std::initializer_list<const char *> names) {
    const MeasureDefault *first = nullptr;
    bool shared = true;
    for (const char *name : names) {
        const MeasureDefault *entry = measure_default(name);
        if (entry == nullptr) continue;
        if (first == nullptr) first = entry;
        shared = shared && entry->lower == first->lower && entry->upper == first->upper;
    }
    if (first == nullptr) return "";
    if (shared) return interval_text(first->lower, first->upper) + " each";
    std::string wording;
    for (const char *name : names)
        if (const MeasureDefault *entry = measure_default(name))
            wording += std::string(wording.empty() ? "" : ", ") + name + " " + interval_text(entry->lower, entry->upper);
    return wording;
}

// What the drift root-cause forms' thresholds default to: each measure of
// `below` that drifts below its default interval, then `above` and every
// other measure on the root-cause interval ("kolmogorov_smirnov (0.05, 1.0)
// with the upper side ignored, ...; psi, jensen_shannon and every other
// measure (0.0, 0.2), ...").
inline std::string root_cause_drift_wording(std::initializer_list<const char *> below,
                                            std::initializer_list<const char *> above) {
    std::string wording;
    for (const char *name : below) {
        const MeasureDefault *entry = measure_default(name);
        if (entry == nullptr || entry->drifts != DriftSide::Below) continue;
        wording += std::string(name) + " " + interval_text(entry->lower, entry->upper) +
                   " with the upper side ignored, so a " + (entry->value_kind ? entry->value_kind : "value") +
                   " below " + bound_text(entry->lower) + " is drift;\n";
    }
    size_t position = 0;
    for (const char *name : above) wording += std::string(position++ > 0 ? ", " : "") + name;
    wording += std::string(above.size() > 0 ? " and every other measure " : "every measure ") +
               interval_text(ROOT_CAUSE_DRIFT_LOWER, ROOT_CAUSE_DRIFT_UPPER) + ", so a value above " +
               bound_text(ROOT_CAUSE_DRIFT_UPPER) + " is drift";
    return wording;
}

// The bounds of the intervals a caller gave that the scan's ignore flags
// leave untested (with the defaults, ignore_lower_threshold=True, every
// lower bound: a Kolmogorov-Smirnov interval (0.05, 1.0) then flags
// nothing). Collected over one scan's measures and named in one warning with
// the flag that would test them. A lower bound of 0 or less is no bound for
// a distance, a divergence or a p-value, and an infinite bound none at all:
// neither is named.
class IgnoredBounds {
public:
    // the names the caller gives the two flags (a scan's
    // ignore_lower_threshold, a drift pipeline's ignore_lower)
    IgnoredBounds(const char *lower_flag, const char *upper_flag) : lower_flag_(lower_flag), upper_flag_(upper_flag) {}

    void add(nb::handle measure_name, nb::handle interval, bool ignore_lower, bool ignore_upper) {
        if (!ignore_lower && !ignore_upper) return;
        if (!PyTuple_Check(interval.ptr()) && !PyList_Check(interval.ptr())) return;
        if (py_len(interval) != 2) return;
        for (int side = 0; side < 2; ++side) {
            bool lower = side == 0;
            if (lower ? !ignore_lower : !ignore_upper) continue;
            nb::object bound = getitem(interval, side);
            if (!PyFloat_Check(bound.ptr()) && !PyLong_Check(bound.ptr())) continue;
            double value = PyFloat_AsDouble(bound.ptr());
            if (value == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
            if (!std::isfinite(value) || (lower && value <= 0)) continue;
            named_ += std::string(named_.empty() ? "" : "; ") + "the " + (lower ? "lower" : "upper") + " bound " +
                      zq::str(nb::str(bound)) + " of " + zq::str(nb::str(measure_name)) + "'s interval " +
                      zq::str(nb::str(nb::tuple(nb::borrow(interval))));
            (lower ? lower_ : upper_) = true;
        }
    }

    void warn() const {
        if (named_.empty()) return;
        std::string message = "The scan leaves bounds of the intervals you gave untested: " + named_ + ".";
        if (lower_)
            message += std::string(" ") + lower_flag_ + " is True, so no value below its interval is flagged: pass " +
                       lower_flag_ + "=False to test the lower bounds.";
        if (upper_)
            message += std::string(" ") + upper_flag_ + " is True, so no value above its interval is flagged: pass " +
                       upper_flag_ + "=False to test the upper bounds.";
        imp("warnings.warn")(nb::str(message.c_str()), imp("builtins.UserWarning"));
    }

private:
    const char *lower_flag_, *upper_flag_;
    std::string named_;
    bool lower_ = false, upper_ = false;
};

}  // namespace zq::measures

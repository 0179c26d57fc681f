// The k-th smallest value of a column, for many positions of many columns in
// a few Spark aggregations whatever the columns, and only a bounded number of
// values at the driver.
//
// Each position is bracketed by two approximate quantiles (percentile_approx
// at a known accuracy, whose rank error is at most ceil(n / accuracy), one
// aggregation for every column); one more aggregation counts each bracket's
// values below its low end and on each end and brings over only the values
// strictly between its ends (a few times the rank error, not the rows: a
// repeated value is counted, not listed). The driver then reads the position
// among them. A bracket that misses its position still narrows the values it
// can be among to those strictly between two known values, and one more
// round works within them: their brackets, or once few enough of them are
// left, the values themselves.
#include "spark/datasets/order_statistics_spark_support.h"
#include "spark/datasets/base_spark_dataset_methods_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

namespace zq::spark_order_statistics {

namespace {

const nb::object &F() { return spark::functions(); }

nb::object count_of(const nb::object &test) {
    return F().attr("sum")(F().attr("when")(test, 1).attr("otherwise")(0)).attr("cast")("long");
}

int64_t long_of(nb::handle value) { return value.is_none() ? 0 : nb::cast<int64_t>(nb::int_(value)); }

// A position searched among the values strictly between two known values
// (or without a bound on either side).
struct Target {
    size_t column = 0;
    int64_t k = 0;
    bool has_lower = false, has_upper = false;
    double lower = 0.0, upper = 0.0;
    int64_t below = 0;         // the column's values <= lower (0 without it)
    int64_t before_upper = 0;  // the column's values < upper (all without it)
    double low = 0.0, high = 0.0;  // this round's bracket, both ends included
    bool done = false;
    double value = NAN;
};

// A whole-number bracket setting from `lowest` to `highest`: the session's
// `session_name` where the rows' Spark session sets it, otherwise the module
// setting `module_name` of base_spark_dataset (read at each call).
int64_t setting_of(const nb::object &rows, const char *module_name, const char *session_name, int64_t lowest,
                   int64_t highest) {
    auto range = [&] { return " must be a whole number from " + std::to_string(lowest) + " to " +
                              std::to_string(highest) + ", not "; };
    nb::object session = rows.attr("sparkSession").attr("conf").attr("get")(nb::str(session_name), nb::none());
    if (!session.is_none()) {
        const std::string text = zq::str(session);
        int64_t value = 0;
        auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (failed != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
            raise_value_error(std::string("The Spark setting ") + session_name + range() + zq::repr(session) + ".");
        return value;
    }
    nb::object setting = replaceable(base_spark_dataset::base_spark_dataset_module, module_name,
                                     "a module setting callers change to set the order statistics' brackets");
    bool whole = PyLong_Check(setting.ptr()) && !PyBool_Check(setting.ptr());
    int overflow = 0;
    const long long value = whole ? PyLong_AsLongLongAndOverflow(setting.ptr(), &overflow) : 0;
    if (!whole || overflow != 0 || value < lowest || value > highest)
        raise_value_error(std::string(module_name) + range() + zq::repr(setting) + ".");
    return value;
}

nb::object between_test(const nb::object &c, const Target &t) {
    nb::object test = c.attr("isNotNull")();
    if (t.has_lower) test = test & c.attr("__gt__")(nb::float_(t.lower));
    if (t.has_upper) test = test & c.attr("__lt__")(nb::float_(t.upper));
    return test;
}

}  // namespace

std::vector<std::vector<double>> kth_values(const nb::object &rows, const std::vector<std::string> &columns,
                                            const std::vector<int64_t> &present,
                                            const std::vector<std::vector<int64_t>> &positions) {
    std::vector<std::vector<double>> out(columns.size());
    std::vector<Target> targets;
    for (size_t i = 0; i < columns.size() && i < positions.size() && i < present.size(); ++i) {
        std::vector<int64_t> wanted = positions[i];
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        for (int64_t k : wanted) {
            if (k < 0 || k >= present[i]) raise_value_error("An order statistic's position lies outside the values.");
            Target t;
            t.column = i;
            t.k = k;
            t.before_upper = present[i];
            targets.push_back(t);
        }
    }
    if (targets.empty()) return out;
    const int64_t accuracy = setting_of(rows, kAccuracyModuleSetting, kAccuracySetting, 1, 2147483647);
    const int64_t reach_in_errors = setting_of(rows, kReachModuleSetting, kReachSetting, 0, 2);
    // the rank error of percentile_approx over `count` values
    auto error_of = [&](int64_t count) { return (count + accuracy - 1) / accuracy; };
    // the values a bracket may hold strictly inside: the approximate ends lie
    // within r + e ranks of the position each side (r = reach * e + 1, at
    // most 2e + 1), so at most 6e + 4 values fall between them; as few
    // values left are listed whole
    std::vector<int64_t> listed_at_most(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) listed_at_most[i] = 8 * error_of(present[i]) + 8;
    auto column = [&](size_t i) { return F().attr("col")(nb::str(columns[i].c_str())); };

    for (int round = 0;; ++round) {
        std::vector<size_t> open;
        for (size_t t = 0; t < targets.size(); ++t)
            if (!targets[t].done) open.push_back(t);
        if (open.empty()) break;
        // the brackets: approximate quantiles of the values left where many
        // are, the known bounds themselves where few are (or after a few
        // rounds, whatever is left)
        std::map<std::tuple<size_t, bool, double, bool, double>, std::vector<size_t>> groups;
        for (size_t t : open) {
            Target &g = targets[t];
            g.low = g.has_lower ? g.lower : -INFINITY;
            g.high = g.has_upper ? g.upper : INFINITY;
            if (g.before_upper - g.below > listed_at_most[g.column] && round < 6)
                groups[{g.column, g.has_lower, g.lower, g.has_upper, g.upper}].push_back(t);
        }
        if (!groups.empty()) {
            nb::list approximations;
            for (const auto &[key, members] : groups) {
                const Target &first = targets[members.front()];
                const int64_t inside = first.before_upper - first.below;
                const int64_t reach = reach_in_errors * error_of(inside) + 1;
                nb::list shares;
                for (size_t t : members) {
                    const int64_t local = targets[t].k - targets[t].below;
                    for (int64_t at : {local - reach, local + reach}) {
                        double share = ((double)at + 0.5) / (double)inside;
                        shares.append(nb::float_(std::min(1.0, std::max(0.0, share))));
                    }
                }
                nb::object c = column(first.column);
                nb::object values = F().attr("when")(between_test(c, first), c);
                approximations.append(F().attr("percentile_approx")(values, shares, nb::int_(accuracy)));
            }
            nb::object found = getitem(call_kw(rows.attr("agg"), nb::tuple(approximations), nb::dict()).attr("collect")(), 0);
            Py_ssize_t g = 0;
            for (const auto &[key, members] : groups) {
                nb::object ends = getitem(found, g++);
                for (size_t m = 0; m < members.size(); ++m) {
                    Target &t = targets[members[m]];
                    if (ends.is_none()) continue;
                    nb::object low = getitem(ends, (Py_ssize_t)(2 * m)), high = getitem(ends, (Py_ssize_t)(2 * m + 1));
                    if (low.is_none() || high.is_none()) continue;
                    t.low = nb::cast<double>(nb::float_(low));
                    t.high = nb::cast<double>(nb::float_(high));
                    if (t.high < t.low) std::swap(t.low, t.high);
                }
            }
        }
        // each bracket's values below it and on its ends counted, those
        // strictly inside it listed
        nb::list counted;
        for (size_t t : open) {
            const Target &g = targets[t];
            nb::object c = column(g.column);
            nb::object low = nb::float_(g.low), high = nb::float_(g.high);
            counted.append(count_of(c.attr("__lt__")(low)));
            counted.append(count_of(c.attr("__eq__")(low)));
            counted.append(count_of(c.attr("__eq__")(high)));
            counted.append(F().attr("collect_list")(
                F().attr("when")(c.attr("__gt__")(low) & c.attr("__lt__")(high), c)));
        }
        nb::object got = getitem(call_kw(rows.attr("agg"), nb::tuple(counted), nb::dict()).attr("collect")(), 0);
        for (size_t n = 0; n < open.size(); ++n) {
            Target &g = targets[open[n]];
            const int64_t start = long_of(getitem(got, (Py_ssize_t)(4 * n)));
            const int64_t on_low = long_of(getitem(got, (Py_ssize_t)(4 * n + 1)));
            const int64_t on_high = g.high == g.low ? 0 : long_of(getitem(got, (Py_ssize_t)(4 * n + 2)));
            std::vector<double> inside;
            nb::object listed = getitem(got, (Py_ssize_t)(4 * n + 3));
            if (!listed.is_none())
                for (nb::handle value : listed) inside.push_back(nb::cast<double>(nb::float_(value)));
            std::sort(inside.begin(), inside.end());
            const int64_t held = on_low + (int64_t)inside.size() + on_high;
            if (g.k < start) {
                g.has_upper = true, g.upper = g.low, g.before_upper = start;
            } else if (g.k >= start + held) {
                g.has_lower = true, g.lower = g.high, g.below = start + held;
            } else {
                const int64_t j = g.k - start;
                g.value = j < on_low ? g.low
                          : j < on_low + (int64_t)inside.size() ? inside[(size_t)(j - on_low)]
                                                                 : g.high;
                g.done = true;
            }
        }
    }
    for (size_t i = 0; i < columns.size() && i < positions.size(); ++i)
        for (int64_t k : positions[i]) {
            double value = NAN;
            for (const Target &t : targets)
                if (t.column == i && t.k == k) value = t.value;
            out[i].push_back(value);
        }
    return out;
}

}  // namespace zq::spark_order_statistics

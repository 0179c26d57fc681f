// The Spark datasets' counted values (primitives::counted_values): every
// column's distinct values with their counts in one grouped count, a column
// of more distinct values than the driver is handed tallied on the executors.
#include "spark/datasets/counted_values_spark_support.h"
#include "spark/datasets/aggregate_primitives_spark_support.h"
#include "spark/frame_queries_support.h"

#include <algorithm>
#include <utility>

namespace zq::spark_aggregates {

namespace {

namespace A = zq::primitives;

const nb::object &F() { return spark::functions(); }
nb::object lit(nb::handle value) { return F().attr("lit")(value); }
nb::object col(const std::string &name) { return F().attr("col")(nb::str(name.c_str())); }

constexpr PackageModule dataset_module{"zorq_quorvel.spark.datasets.base_spark_dataset"};
ModuleObject counted_tallies_function{dataset_module, "_counted_tallies"};

// The bound on the distinct values of one column handed to the driver
// (COUNTED_VALUE_LIMIT, read at each call; None: no bound).
int64_t counted_value_limit() {
    nb::object limit = dataset_module.get().attr("COUNTED_VALUE_LIMIT");
    if (limit.is_none()) return -1;
    if (PyBool_Check(limit.ptr()) || !PyLong_Check(limit.ptr()) || nb::cast<int64_t>(limit) < 1)
        raise_value_error("COUNTED_VALUE_LIMIT must be a positive whole number or None, not " + zq::repr(limit) + ".");
    return nb::cast<int64_t>(limit);
}


// One column's distinct values and counts among the grouped counts `mine`
// (rows k, t, v, c of that column), as the driver holds them: text as
// objects, whole numbers without a missing value as int64, other numbers as
// float64, in the order of `mine`.
std::pair<nb::object, nb::object> counted_pair(nb::handle mine, bool text, bool integral) {
    nb::object values = kw_call(getitem(mine, nb::str(text ? "t" : "v")).attr("reset_index"), {},
                                {{"drop", nb::bool_(true)}});
    if (text) values = values.attr("astype")("object");
    else if (integral && !truthy(values.attr("isna")().attr("any")())) values = values.attr("astype")("int64");
    nb::object counts = kw_call(getitem(mine, nb::str("c")).attr("to_numpy"), {}, {{"dtype", imp("numpy.int64")}});
    return {values, counts};
}

// One partition of the grouped counts (k, t, v, c) of the columns of `plan`
// (a list of [place, text, whole numbers]): the rows of each column as they
// are while the partition holds at most `kept` of its distinct values, else
// `tally(values, counts)` of its values batch by batch (the rows kept so far
// first), as rows (k, t, v, c, f) whose f is a tally as JSON (t, v, c null)
// or null (a row as it is).
nb::object counted_tallies(nb::handle tally, nb::handle plan, nb::handle kept_rows, nb::handle batches) {
    nb::object dumps = imp("json.dumps"), pandas = imp("pandas");
    const int64_t kept = nb::cast<int64_t>(kept_rows);
    struct Place {
        int64_t place = 0;
        bool text = false, integral = false, tallied = false;
        int64_t held = 0;
        nb::list parts;  // the rows kept, as frames
    };
    std::vector<Place> places;
    for (nb::handle entry : plan) {
        Place p;
        p.place = nb::cast<int64_t>(getitem(entry, 0));
        p.text = truthy(getitem(entry, 1));
        p.integral = truthy(getitem(entry, 2));
        places.push_back(p);
    }
    nb::list tallied_places, tallies;
    auto tally_rows = [&](Place &p, nb::handle mine) {
        std::pair<nb::object, nb::object> counted = counted_pair(mine, p.text, p.integral);
        tallied_places.append(nb::int_(p.place));
        tallies.append(dumps(tally(counted.first, counted.second)));
    };
    for (nb::handle batch : nb::iter(batches)) {
        if (nb::cast<int64_t>(batch.attr("num_rows")) == 0) continue;
        nb::object frame = batch.attr("to_pandas")();
        nb::object key = getitem(frame, nb::str("k"));
        for (Place &p : places) {
            nb::object mine = frame.attr("loc")[key.attr("__eq__")(nb::int_(p.place))];
            const int64_t size = (int64_t)py_len(mine);
            if (size == 0) continue;
            if (!p.tallied && p.held + size <= kept) {
                p.parts.append(mine);
                p.held += size;
                continue;
            }
            if (!p.tallied) {
                p.tallied = true;
                if (py_len(p.parts) > 0) tally_rows(p, pandas.attr("concat")(p.parts));
                p.parts = nb::list();
            }
            tally_rows(p, mine);
        }
    }
    nb::object pa = imp("pyarrow");
    nb::list frames;
    for (Place &p : places)
        for (nb::handle part : p.parts) frames.append(part);
    nb::dict tallied_columns;
    const Py_ssize_t size = py_len(tallied_places);
    nb::list nothing;
    for (Py_ssize_t i = 0; i < size; ++i) nothing.append(nb::none());
    tallied_columns["k"] = tallied_places;
    tallied_columns["t"] = nothing;
    tallied_columns["v"] = nothing;
    tallied_columns["c"] = nothing;
    tallied_columns["f"] = tallies;
    frames.append(kw_call(pandas.attr("DataFrame"), {tallied_columns}, {}));
    nb::object rows = kw_call(pandas.attr("concat"), {frames}, {{"ignore_index", nb::bool_(true)}});
    nb::list fields;
    fields.append(nb::make_tuple(nb::str("k"), pa.attr("int64")()));
    fields.append(nb::make_tuple(nb::str("t"), pa.attr("string")()));
    fields.append(nb::make_tuple(nb::str("v"), pa.attr("float64")()));
    fields.append(nb::make_tuple(nb::str("c"), pa.attr("int64")()));
    fields.append(nb::make_tuple(nb::str("f"), pa.attr("string")()));
    nb::object table = kw_call(pa.attr("Table").attr("from_pandas"), {rows},
                               {{"schema", pa.attr("schema")(fields)}, {"preserve_index", nb::bool_(false)}});
    return nb::iter(table.attr("to_batches")());
}

// Every column's values counted in one grouped count over the dataset's rows
// (text columns as text, numeric ones as doubles, a missing value counted
// too): only each column's distinct values and their counts reach the driver.
// With a tally, at most COUNTED_VALUE_LIMIT distinct values of a column reach
// it: each partition of the grouped counts hands over the values of a column
// while it holds at most its share of that bound (the bound over the
// session's shuffle partitions) and tallies them on the executor, batch by
// batch, beyond; the values handed over of a column tallied elsewhere are
// tallied on the driver. The same query either way: the Spark jobs do not
// grow with the columns.
std::vector<A::CountedColumn> spark_counted_values(nb::handle dataset, const std::vector<A::ColumnRef> &columns,
                                                   const A::Sample &sample, nb::handle tally) {
    nb::object frame = dataset.attr("_all_data");
    std::vector<char> text(columns.size(), 0), integral(columns.size(), 0);
    nb::list entries;
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::object name = column_name(dataset, columns[i]);
        nb::object c = spark::column(name);
        if (text_type(frame, name)) {
            text[i] = 1;
            entries.append(F().attr("struct")(lit(nb::int_((int64_t)i)).attr("alias")("k"), c.attr("alias")("t"),
                                              null_of("double").attr("alias")("v")));
        } else if (readable_type(frame, name)) {
            nb::object type_name = spark::type_name_of(frame, name);
            for (const char *kind : {"byte", "short", "integer", "long"})
                if (py_eq(type_name, nb::str(kind))) integral[i] = 1;
            entries.append(F().attr("struct")(lit(nb::int_((int64_t)i)).attr("alias")("k"),
                                              null_of("string").attr("alias")("t"),
                                              c.attr("cast")("double").attr("alias")("v")));
        } else {
            return {};
        }
    }
    int64_t limit = tally.is_none() ? -1 : counted_value_limit();
    // (a dataset of no more rows than the bound holds no more values: no tally
    // pass; its row count is known from the build)
    if (limit >= 0 && nb::cast<int64_t>(nb::int_(dataset.attr("number_of_samples"))) <= limit) limit = -1;
    nb::object array = call_kw(F().attr("array"), nb::tuple(entries), nb::dict());
    nb::object grouped = rows_of(dataset, sample).attr("select")(F().attr("explode")(array).attr("alias")("e"))
                             .attr("select")(col("e.k").attr("cast")("long").attr("alias")("k"),
                                             col("e.t").attr("alias")("t"), col("e.v").attr("alias")("v"))
                             .attr("groupBy")("k", "t", "v").attr("count")()
                             .attr("withColumnRenamed")("count", "c");
    if (limit >= 0) {
        nb::list plan;
        for (size_t i = 0; i < columns.size(); ++i)
            plan.append(nb::make_tuple(nb::int_((int64_t)i), nb::bool_(text[i] != 0), nb::bool_(integral[i] != 0)));
        // the most partitions the grouped counts come in (adaptive execution only merges them)
        const int64_t partitions = spark::shuffle_partitions(frame);
        const int64_t kept = std::max<int64_t>(1, limit / partitions);
        grouped = grouped.attr("mapInArrow")(
            imp("functools.partial")(counted_tallies_function.get(), tally, plan, nb::int_(kept)),
            nb::str("k long, t string, v double, c long, f string"));
    }
    nb::object counted = spark::to_pandas(grouped);
    const bool with_tallies = py_contains(counted.attr("columns"), nb::str("f"));
    nb::object loads = imp("json.loads");
    std::vector<A::CountedColumn> out;
    for (size_t i = 0; i < columns.size(); ++i) {
        nb::object mine = counted.attr("loc")[getitem(counted, nb::str("k")).attr("__eq__")(nb::int_((int64_t)i))];
        A::CountedColumn column;
        column.text = text[i] != 0;
        if (with_tallies) {
            nb::object marked = getitem(mine, nb::str("f")).attr("notna")();
            if (truthy(marked.attr("any")())) {
                // tallied on an executor: the values handed over are tallied here
                nb::list parts;
                for (nb::handle part : getitem(mine, nb::str("f")).attr("dropna")().attr("tolist")())
                    parts.append(loads(part));
                nb::object handed = mine.attr("loc")[marked.attr("__invert__")()];
                if (py_len(handed) > 0) {
                    std::pair<nb::object, nb::object> pair = counted_pair(handed, text[i] != 0, integral[i] != 0);
                    parts.append(loads(imp("json.dumps")(tally(pair.first, pair.second))));
                }
                column.parts = parts;
                out.push_back(column);
                continue;
            }
        }
        const char *field = text[i] ? "t" : "v";
        mine = kw_call(mine.attr("sort_values"), {nb::str(field)}, {{"na_position", nb::str("last")}});
        std::pair<nb::object, nb::object> pair = counted_pair(mine, text[i] != 0, integral[i] != 0);
        pair.first.attr("name") = column_name(dataset, columns[i]);
        column.values = pair.first;
        column.counts = pair.second;
        out.push_back(column);
    }
    return out;
}

}  // namespace

void add_counted_values_entry(nb::module_ &m, primitives::Backend &table) {
    counted_tallies_function.define(
        m, fn(m, "_counted_tallies", Sig().a("tally").a("plan").a("kept").a("batches"), &counted_tallies,
              {"", "", "One partition's counted values, tallied for the columns of many distinct values."}));
    table.counted_values = &spark_counted_values;
}

}  // namespace zq::spark_aggregates

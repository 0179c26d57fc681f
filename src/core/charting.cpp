// Module zorq_quorvel.core.charting: the chart summaries of a dataset, kept
// once per dataset content (its overall checksum): the per-feature data
// profile and one histogram summary document.
//
// The summary insert is idempotent: the content hash is unique in the table
// and a concurrent writer that loses the race takes the stored row instead of
// failing or adding a second one.
#include "core/charting.h"
#include "core/datasets/utils.h"
#include "core/db/events.h"
#include "core/db/models/charting.h"
#include "core/db/models/session.h"
#include "host/host.h"

using namespace zq;

namespace {

void announce(const char *event_name, nb::handle row) { events::announce(event_name, row); }

// numpy scalars as the interpreter's own numbers: not every database driver
// takes numpy integers.
nb::object plain_number(nb::handle value) {
    if (zq::isinstance(value, imp("numpy.generic"))) return value.attr("item")();
    return nb::borrow(value);
}

nb::list create_data_profile_records(nb::handle data_profile) {
    nb::object profile_row = store::data_feature_profile_table.get();
    nb::object data_hash = data_profile.attr("hash");
    nb::list rows;
    for (nb::handle feature : data_profile.attr("feature_profiles")) {
        rows.append(kw_call(profile_row, {},
                            {{"hash", data_hash},
                             {"feature", feature.attr("feature")},
                             {"type", feature.attr("type").attr("value")},
                             {"distinct_values", plain_number(feature.attr("distinct_values"))},
                             {"maximum_value", plain_number(feature.attr("maximum"))},
                             {"minimum_value", plain_number(feature.attr("minimum"))},
                             {"num_missing_values", plain_number(feature.attr("missing_values"))},
                             {"percentage_missing_values", plain_number(feature.attr("missing_values_percentage"))}}));
    }
    return rows;
}

void generate_data_profile(nb::handle module, nb::handle dataset, nb::handle group_by) {
    nb::object data_hash = dataset.attr("overall_checksum");
    nb::object session = store::get_session();
    nb::object log = module.attr("log");
    nb::object existing = kw_call(session.attr("query")(store::data_feature_profile_table.get()).attr("filter_by"), {},
                                  {{"hash", data_hash}})
                              .attr("first")();
    if (!existing.is_none()) {
        log.attr("info")("Data Profile already created for dataset");
        return;
    }
    nb::object data_profile = kw_call(dataset.attr("generate_data_profile"), {}, {{"group_by", group_by}});
    log.attr("info")(nb::str("Generated data profile for dataset with hash ") + nb::str(data_hash));
    nb::list profiles = create_data_profile_records(data_profile);
    session.attr("add_all")(profiles);
    session.attr("commit")();
    for (nb::handle row : profiles) announce("DATA_PROFILE_CREATED", row);
}

// The column names of the summary, in document order.
nb::list summary_columns(nb::handle dataset) {
    nb::list names = nb::borrow<nb::list>(imp("builtins.list")(dataset.attr("all_feature_names")));
    names.append(dataset.attr("target_name"));
    if (truthy(dataset.attr("has_predictions"))) names.append(dataset.attr("prediction_name"));
    return names;
}

nb::object find_submission(nb::handle session, nb::handle data_hash) {
    nb::object submission = store::chart_submission_table.get();
    return kw_call(session.attr("query")(submission).attr("filter_by"), {}, {{"hash", data_hash}}).attr("one_or_none")();
}

// Inserts the summary unless a row with the same hash exists by then; true
// when this call stored it.
bool insert_submission(nb::handle session, nb::handle data_hash, nb::handle summary) {
    nb::object submission = store::chart_submission_table.get();
    std::string dialect = nb::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name"));
    nb::object insert;
    if (dialect == "sqlite")
        insert = imp("sqlalchemy.dialects.sqlite.insert");
    else if (dialect == "postgresql")
        insert = imp("sqlalchemy.dialects.postgresql.insert");
    if (insert.is_valid()) {
        nb::object statement = kw_call(insert(submission).attr("values"), {}, {{"hash", data_hash}, {"summary", summary}});
        nb::list conflict_columns;
        conflict_columns.append("hash");
        statement = kw_call(statement.attr("on_conflict_do_nothing"), {}, {{"index_elements", conflict_columns}});
        nb::object result = session.attr("execute")(statement);
        bool stored = nb::cast<long>(result.attr("rowcount")) == 1;
        session.attr("commit")();
        return stored;
    }
    // other databases: the unique index refuses a second row
    session.attr("add")(kw_call(submission, {}, {{"hash", data_hash}, {"summary", summary}}));
    try {
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(imp("sqlalchemy.exc.IntegrityError"))) throw;
        session.attr("rollback")();
        return false;
    }
    return true;
}

nb::object generate_summary_histograms(nb::handle module, nb::handle dataset, nb::handle bins) {
    nb::object data_hash = dataset.attr("overall_checksum");
    nb::object session = store::get_session();
    nb::object log = module.attr("log");
    nb::object existing = find_submission(session, data_hash);
    if (!existing.is_none()) {
        log.attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", existing);
        return existing.attr("summary");
    }
    nb::dict histogram_data;
    nb::object date_features = dataset.attr("date_feature_names");
    nb::object id_features = dataset.attr("id_feature_names");
    for (nb::handle name : summary_columns(dataset)) {
        if (py_contains(date_features, name) || py_contains(id_features, name)) continue;
        histogram_data[name] = dataset.attr("histogram")(name, bins);
    }
    bool stored = insert_submission(session, data_hash, histogram_data);
    nb::object submission = find_submission(session, data_hash);
    if (!stored) {
        log.attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", submission);
        return submission.attr("summary");
    }
    log.attr("info")("Created histogram summary of data (" + std::to_string(nb::len(histogram_data)) + " fields)");
    announce("SUMMARY_CREATED", submission);
    return histogram_data;
}

// The dataset utilities' labelling of a histogram bin, which the pandas
// histograms use; the chart summaries offer the same function.
nb::object str_index(nb::handle index, nb::handle use_int_bins) {
    return datasets::str_index(index, use_int_bins);
}

const char *kStrIndexDoc =
    "Convert index value to a string\n\n"
    "    If an index is a Pandas Interval, use the left hand side for the boundary.\n    ";

void def_functions(nb::module_ &m) {
    m.attr("generate_data_profile") =
        fn(m, "generate_data_profile",
           Sig().a("dataset").ann("AbstractDataset").at("group_by", "Optional[str]", nb::none()).returns(nb::none()),
           [m](nb::handle dataset, nb::handle group_by) { generate_data_profile(m, dataset, group_by); });
    m.attr("generate_summary_histograms") =
        fn(m, "generate_summary_histograms", Sig().a("dataset").ann("AbstractDataset").a("bins", nb::int_(15)).returns("dict"),
           [m](nb::handle dataset, nb::handle bins) { return generate_summary_histograms(m, dataset, bins); },
           {"", "", "Generates summary histograms of a dataframe"});
    m.attr("create_data_profile_records") =
        fn(m, "create_data_profile_records", Sig().a("adata_profile").ann("DataProfile").returns("List[DataFeatureProfile]"),
           &create_data_profile_records);
    m.attr("str_index") = fn(m, "str_index", Sig().a("index").at("use_int_bins", "bool").returns("str"),
                             &str_index,
                             {"", "", kStrIndexDoc});
}

}  // namespace

namespace zq::charting {

void generate_data_profile(nb::handle dataset, nb::handle group_by) {
    ::generate_data_profile(charting_module.get(), dataset, group_by);
}

nb::object generate_summary_histograms(nb::handle dataset, nb::handle bins) {
    return ::generate_summary_histograms(charting_module.get(), dataset, bins);
}

}  // namespace zq::charting

ZQ_MODULE(init_core_charting, "zorq_quorvel.core.charting") {
    from_import(m, "zorq_quorvel.core.db.models", {"ChartSubmission", "DataFeatureProfile", "get_session"});
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset"});
    from_import(m, "zorq_quorvel.core.datasets.dataprofile", {"DataProfile"});
    m.attr("log") = logger("zorq_quorvel.core.charting");
    def_functions(m);
}

// The chart summaries of a dataset as the store keeps them (see
// chart_summaries_support.h).
//
// The summary insert is idempotent: the content hash is unique in the table
// and a concurrent writer that loses the race takes the stored row instead of
// failing or adding a second one.
#include "core/datasets/aggregate_primitives_support.h"
#include "core/db/chart_summaries_support.h"
#include "core/db/events.h"
#include "core/db/models/charting.h"
#include "core/db/models/session.h"
#include "host/host.h"

using namespace zq;

namespace {

// the chart summaries' logger (the charting module's `log`)
nb::object charting_log() { return logger("zorq_quorvel.core.charting"); }

void announce(const char *event_name, nb::handle row) { events::announce(event_name, row); }

// numpy scalars as the interpreter's own numbers: not every database driver
// takes numpy integers.
nb::object plain_number(nb::handle value) {
    // A numpy.int64 holding 7 becomes the plain int 7; None, strings and ordinary numbers fall
    // through to the next line unchanged.
    if (zq::isinstance(value, imp("numpy.generic"))) return value.attr("item")();
    return nb::borrow(value);
}

}  // namespace

// The rows exist only in memory here; generate_data_profile adds and commits them. Each row
// carries the same dataset hash, which is the key that a later call looks up.
nb::list chart_summaries::create_data_profile_records(nb::handle data_profile) {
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

// The lookup goes by checksum alone, so once a content has its profile, a call with a different
// group_by leaves the stored one in place. The early return announces nothing;
// DATA_PROFILE_CREATED goes out only for rows this call has stored.
void chart_summaries::generate_data_profile(nb::handle dataset, nb::handle group_by) {
    nb::object data_hash = dataset.attr("overall_checksum");
    nb::object session = store::get_session();
    nb::object log = charting_log();
    // A profile has one row per feature, all with the same hash, so first() is the right test:
    // one_or_none() would raise as soon as a dataset had two features.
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
    // All rows go in under a single commit, so finding one row of a hash means the whole profile
    // is there. The announcements wait until after the commit so that handlers receive stored
    // rows.
    session.attr("add_all")(profiles);
    session.attr("commit")();
    for (nb::handle row : profiles) announce("DATA_PROFILE_CREATED", row);
}

namespace {

// The column names of the summary, in document order.
nb::list summary_columns(nb::handle dataset) {
    // The names are copied into a new list, because the appends below would otherwise change the
    // dataset's own list. Features a and b with target y and prediction p give a, b, y, p.
    nb::list names = nb::borrow<nb::list>(imp("builtins.list")(dataset.attr("all_feature_names")));
    names.append(dataset.attr("target_name"));
    if (truthy(dataset.attr("has_predictions"))) names.append(dataset.attr("prediction_name"));
    return names;
}

// Gives None when no row has the hash. It relies on the hash being unique, since one_or_none()
// raises on a second match.
nb::object find_submission(nb::handle session, nb::handle data_hash) {
    nb::object submission = store::chart_submission_table.get();
    return kw_call(session.attr("query")(submission).attr("filter_by"), {}, {{"hash", data_hash}}).attr("one_or_none")();
}

// Inserts the summary unless a row with the same hash exists by then; true
// when this call stored it.
bool insert_submission(nb::handle session, nb::handle data_hash, nb::handle summary) {
    nb::object submission = store::chart_submission_table.get();
    // ON CONFLICT is offered by the SQLite and PostgreSQL insert constructs, not by SQLAlchemy's
    // generic one, so the dialect decides the route. For other names `insert` stays invalid and
    // the add-and-commit route below is taken.
    std::string dialect = nb::cast<std::string>(session.attr("get_bind")().attr("dialect").attr("name"));
    nb::object insert;
    if (dialect == "sqlite")
        insert = imp("sqlalchemy.dialects.sqlite.insert");
    else if (dialect == "postgresql")
        insert = imp("sqlalchemy.dialects.postgresql.insert");
    if (insert.is_valid()) {
        nb::object statement = kw_call(insert(submission).attr("values"), {}, {{"hash", data_hash}, {"summary", summary}});
        // Only a clash on the hash is skipped; a violation of another constraint still raises.
        nb::list conflict_columns;
        conflict_columns.append("hash");
        statement = kw_call(statement.attr("on_conflict_do_nothing"), {}, {{"index_elements", conflict_columns}});
        nb::object result = session.attr("execute")(statement);
        // The row count is 1 when the row went in and 0 when the conflict clause skipped it. Of
        // two writers with the same hash, one gets true and the other false, and the second one's
        // summary is dropped.
        bool stored = nb::cast<long>(result.attr("rowcount")) == 1;
        // The commit is made even when nothing was inserted, so the caller's next lookup runs in a
        // new transaction.
        session.attr("commit")();
        return stored;
    }
    // other databases: the unique index refuses a second row
    session.attr("add")(kw_call(submission, {}, {{"hash", data_hash}, {"summary", summary}}));
    try {
        session.attr("commit")();
    } catch (nb::python_error &error) {
        if (!error.matches(imp("sqlalchemy.exc.IntegrityError"))) throw;
        // After a failed flush the session refuses further work until it is rolled back, and the
        // caller queries this same session next.
        session.attr("rollback")();
        return false;
    }
    return true;
}

}  // namespace

// Looks for a stored summary, computes one if there is none, inserts it and reads the row back.
// Each successful path announces SUMMARY_CREATED, even for a row that was there before. As `bins`
// is not part of the key, asking for 20 bins after a 15-bin summary was stored returns the 15-bin
// one.
nb::object chart_summaries::generate_summary_histograms(nb::handle dataset, nb::handle bins) {
    nb::object data_hash = dataset.attr("overall_checksum");
    nb::object session = store::get_session();
    nb::object log = charting_log();
    // This check only saves the cost of computing the histograms; the insert below is what settles
    // a race between writers.
    nb::object existing = find_submission(session, data_hash);
    if (!existing.is_none()) {
        log.attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", existing);
        return existing.attr("summary");
    }
    nb::dict histogram_data;
    nb::object date_features = dataset.attr("date_feature_names");
    nb::object id_features = dataset.attr("id_feature_names");
    nb::list names;
    for (nb::handle name : summary_columns(dataset))
        if (!py_contains(date_features, name) && !py_contains(id_features, name)) names.append(name);
    // a back end that keeps its rows elsewhere summarises every column at once
    nb::object together = primitives::summary_histograms(dataset, names, bins);
    // An invalid `together` means there is no combined result, and each column is then computed on
    // its own. Otherwise the result is indexed by column name and needs an entry for each name
    // kept above.
    for (nb::handle name : names)
        histogram_data[name] = together.is_valid() ? getitem(together, name) : dataset.attr("histogram")(name, bins);
    bool stored = insert_submission(session, data_hash, histogram_data);
    // The insert yields only a flag, so the row to announce is read back by hash, whichever writer
    // stored it.
    nb::object submission = find_submission(session, data_hash);
    // When another writer came first, its document is returned instead of the one computed here,
    // so the caller gets what the store holds.
    if (!stored) {
        log.attr("info")("Histogram summary already created for this data.");
        announce("SUMMARY_CREATED", submission);
        return submission.attr("summary");
    }
    log.attr("info")("Created histogram summary of data (" + std::to_string(nb::len(histogram_data)) + " fields)");
    announce("SUMMARY_CREATED", submission);
    return histogram_data;
}

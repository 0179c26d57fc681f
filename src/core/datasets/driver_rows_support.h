// The rows of a Spark snapshot that a scan works on in the driver.
//
// Some scans need a measure's raw values (a statistic Spark cannot reduce, a
// segment tree that sizes many candidate segments, a check that reads every
// value's Python type). On a snapshot whose datasets are Spark datasets these
// scans work on pandas twins of the datasets: the same rows, at most the
// Spark datasets' row bound per split (a seeded sample of a larger split),
// brought to the driver through Arrow in one transfer per split, with the
// predictions of a Spark model for those rows looked up in Spark. The twins
// keep the datasets' names and roles, so the scan's findings read as on the
// Spark data; a scan whose sample is smaller than the data warns once.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::driver_rows {

// Whether the dataset is one of the Spark back end (its data_backend).
bool on_spark(nb::handle dataset);

// The rows a scan brings over: at most the Spark datasets' row bound per
// split (Bounded, a warning once when a split is larger), every row (Every),
// or the seeded sample of about `rows` rows of each dataset that the user
// asked for (Sampled; no warning, the user chose it).
struct RowsAsked {
    enum Kind { Bounded, Every, Sampled } kind = Bounded;
    int64_t rows = 0;
};
// Every row, or the user's sample of `sample_rows` rows (0: none asked).
RowsAsked every_row_or_sample(int64_t sample_rows);

// The snapshot itself when neither of its datasets is a Spark dataset;
// otherwise a copy of it (same id, name and parameters) whose datasets are
// the pandas twins and whose model is a Spark model's predictions for their
// rows. `operation` names the scan in the warning. A scan that reads no
// predictions (`with_predictions` false) keeps the snapshot's model and does
// not have Spark look them up, which costs a join of the rows with the
// model's stored ones.
nb::object snapshot_on_driver(nb::handle snapshot, const std::string &operation, bool with_predictions = true,
                              const RowsAsked &asked = RowsAsked());

// A pipeline's inputs on the driver: the pandas twins of the Spark back end's
// datasets (None and any other dataset stay as given) and, for a Spark model, a model of its predictions for the
// twins' rows; inputs without a Spark dataset come back as given. A sample
// smaller than the data warns once, naming `operation`.
struct DriverInputs {
    nb::object dataset, comparison, model;
};
DriverInputs inputs_on_driver(nb::handle dataset, nb::handle comparison, nb::handle model,
                              const std::string &operation, bool with_predictions = true,
                              const RowsAsked &asked = RowsAsked());

// The pandas twin of one dataset (the dataset itself when it is not a Spark
// one); `sampled` is set when a split kept fewer rows than it has.
nb::object dataset_on_driver(nb::handle dataset, bool &sampled);

// `frame` (rows of a Spark dataset brought over) with its truth-value columns
// that arrived as objects (True, False, None) in pandas' nullable boolean
// dtype, as a pandas user's column of truth values with holes is held.
nb::object with_nullable_truth_values(nb::handle frame);

// The sentence help() of such a scan adds about Spark snapshots.
extern const char *const kSparkNote;

}  // namespace zq::driver_rows

// zorq_quorvel.core.expectations as C++: the validators of pandas datasets, the
// suites written as lists of maps and the flattened checkpoint results, for
// the Great Expectations pipeline.
#pragma once

#include "host/host.h"

namespace zq::expectations {

inline constexpr PackageModule expectations_module{"zorq_quorvel.core.expectations"};
// the weak map of one validator per dataset, while something holds it
inline ModuleObject validators_by_dataset{expectations_module, "_VALIDATORS_BY_DATASET"};
// ExpectationResult: one flattened expectation result
inline ModuleObject expectation_result_class{expectations_module, "ExpectationResult"};

// The names the validators are built under.
inline constexpr const char *kDatasetName = "ZORQ Dataset";
inline constexpr const char *kDataAssetName = "dataset";
inline constexpr const char *kExpectationSuiteName = "zorq-expectations";

// The dataset's validator (kept while something holds it), on the caller's
// context or an in-memory one; ImportError without the library.
nb::object get_validator(nb::handle dataset, nb::handle context);
// The batch request of the dataset's whole frame on the context.
nb::object get_batch_request(nb::handle dataset, nb::handle context);
// Calls the suite's expectations on the validator; a suite naming anything
// but an expectation is refused whole.
void add_json_suite_to_validator(nb::handle validator, nb::handle json_suite);
// The records (ExpectationResult) of a checkpoint's first validation.
nb::object get_expectation_results(nb::handle run_results);

}  // namespace zq::expectations

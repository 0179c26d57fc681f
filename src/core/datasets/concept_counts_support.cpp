#include "core/datasets/concept_counts_support.h"
#include "core/datasets/driver_rows_support.h"
#include "core/datasets/utils.h"

namespace zq::datasets {

nb::dict concept_counts(nb::handle base, nb::handle comparison, nb::handle features, nb::handle number_of_bins,
                        const std::string &operation) {
    driver_rows::DriverInputs rows = driver_rows::inputs_on_driver(base, comparison, nb::none(), operation, false);
    return conditional_counts(rows.dataset, rows.comparison, features, number_of_bins);
}

}  // namespace zq::datasets

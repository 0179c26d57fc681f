// The keywords by which the pandas datasets' constructors take each split's
// data, in split order (training, validation, test): the builders, the
// filtered copies and the driver's pandas twin of a Spark dataset all name
// them from this one table.
#pragma once

namespace zq::datasets {

struct SplitKeywords {
    const char *features;          // x_*: the split's feature frame
    const char *target;            // y_*: its target
    const char *prediction;        // prediction_*: its predictions
    const char *protected_values;  // protected_*: its protected attribute (the bias datasets)
};

inline constexpr SplitKeywords kSplitKeywords[3] = {
    {"x_train", "y_train", "prediction_train", "protected_train"},
    {"x_valid", "y_valid", "prediction_valid", "protected_valid"},
    {"x_test", "y_test", "prediction_test", "protected_test"},
};

}  // namespace zq::datasets

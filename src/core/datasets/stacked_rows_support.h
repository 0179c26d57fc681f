// The rows a builder hands to the dataset it builds, already in one piece.
//
// A dataset stacks the rows of its three splits into one frame (and one
// target series) and keeps each split as a range of those rows. When a
// builder splits unsplit data it gathers the rows in split order itself, so
// the stacked frame exists before the dataset is made: the builder records
// it here, with the three parts it cut from it, for the length of the
// construction, and the dataset takes that frame instead of stacking (a
// second copy of every row). A record is used only for parts that are the
// very objects the builder cut; anything else is stacked as before.
#pragma once

#include "host/host.h"

#include <vector>

namespace zq {
namespace datasets {

struct StackedRows {
    nb::object stacked;   // every row in split order, numbered from 0
    nb::object parts[3];  // the training, validation and testing rows cut from it
    // the stacked frame's columns are one two-dimensional block (gathered
    // natively), so pandas has nothing of it to consolidate
    bool one_block = false;
};

inline std::vector<StackedRows> &stacked_records() {
    static thread_local std::vector<StackedRows> records;
    return records;
}

// The records made while an instance lives are dropped when it ends.
class StackedRowsScope {
   public:
    StackedRowsScope() : mark_(stacked_records().size()) {}
    ~StackedRowsScope() { stacked_records().resize(mark_); }
    StackedRowsScope(const StackedRowsScope &) = delete;
    StackedRowsScope &operator=(const StackedRowsScope &) = delete;

   private:
    size_t mark_;
};

// The stacked rows the three parts were cut from, or an invalid object;
// `one_block` is set to the record's.
inline nb::object recorded_stack(nb::handle training, nb::handle validation, nb::handle testing, bool &one_block) {
    one_block = false;
    for (const StackedRows &record : stacked_records())
        if (record.parts[0].is(training) && record.parts[1].is(validation) && record.parts[2].is(testing)) {
            one_block = record.one_block;
            return record.stacked;
        }
    return nb::object();
}

}  // namespace datasets
}  // namespace zq

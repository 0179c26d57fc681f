// The Arrow batches the executors' native functions hand back to Spark
// (the drift counts, the statistic's walk, the distribution sums): one
// builder names each column and its type once, so the batch it makes and
// the schema its query declares for it (`schema`) cannot drift apart.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zq::spark_batches {

// The column types a native function hands back.
enum class Kind { int32, int64, float64, binary };

struct Field {
    const char *name;
    Kind kind;
};
using Fields = std::vector<Field>;

// A result batch built row by row: `add` appends one row's values (one per
// column, in the fields' order); `batch` makes the Arrow record batch.
class ResultBatch {
  public:
    explicit ResultBatch(const Fields &fields);

    // The row's values, each checked against its column's kind: a whole
    // number for int32 (within its range) and int64, a number for float64,
    // bytes for binary; refused in our words otherwise.
    void add(std::initializer_list<nb::handle> row);
    size_t rows() const { return rows_; }

    // The Spark schema of the batch ("p int, b binary").
    std::string schema() const;
    // The record batch of the rows added so far.
    nb::object batch() const;
    // An iterator over that one batch (what mapInArrow's function returns).
    nb::object batches() const;

  private:
    Fields fields_;
    std::vector<nb::list> values_;
    size_t rows_ = 0;
};

// The Spark schema of `fields`, for a query that declares it before any
// batch is built.
std::string schema_of(const Fields &fields);

// A record batch of whole columns, each given as its values' bytes in the
// field's type (int32, int64 or float64; as many values in each): for
// results of many rows, made without a Python object per value.
nb::object column_batch(const Fields &fields, const std::vector<std::string> &columns);

// The same with a last column of binary values (`values`, one per row; the
// columns before it as column_batch takes them): the values' bytes copied
// once into one buffer that the batch reads in place, without a Python
// object per value.
nb::object column_batch(const Fields &fields, const std::vector<std::string> &columns,
                        const std::vector<const std::string *> &values);

// The result batches of a sending task, made while its partition is read
// and handed on only once it is read to its end: a worker writing megabytes
// of result while Spark still writes it the partition's rows fills both
// directions of their connection at once, which can stall it for good.
// What a task holds is its results (the Arrow batches read are let go).
class KeptBatches {
  public:
    void keep(nb::object batch) { kept_.push_back(std::move(batch)); }
    // The next batch kept, or an invalid object once every one went.
    nb::object next() { return handed_ < kept_.size() ? std::move(kept_[handed_++]) : nb::object(); }

  private:
    std::vector<nb::object> kept_;
    size_t handed_ = 0;
};

}  // namespace zq::spark_batches

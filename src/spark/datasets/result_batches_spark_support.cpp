// The executors' result batches (see result_batches_spark_support.h).
#include "spark/datasets/result_batches_spark_support.h"

#include <cstring>
#include <limits>

namespace zq::spark_batches {

namespace {

const char *const kRowRefusal = "A result row of the executors' native pass does not fit its columns.";

// The words of Spark's schema strings. They pair kind by kind with arrow_type's names (int with
// int32, long with int64), so a new Kind needs a case in both, or it falls through to binary.
const char *spark_type(Kind kind) {
    switch (kind) {
        case Kind::int32: return "int";
        case Kind::int64: return "long";
        case Kind::float64: return "double";
        case Kind::binary: return "binary";
    }
    return "binary";
}

// Each name serves as the pyarrow type factory that is looked up and called (`pa.int32()`), and
// for the numeric kinds also as the numpy dtype in column_batch, so it must be valid in both
// libraries.
const char *arrow_type(Kind kind) {
    switch (kind) {
        case Kind::int32: return "int32";
        case Kind::int64: return "int64";
        case Kind::float64: return "float64";
        case Kind::binary: return "binary";
    }
    return "binary";
}

// Checks the Python type without converting: an int is refused for a float64 column, and a bool
// for a whole-number column although Python counts bool as a kind of int.
bool fits(Kind kind, nb::handle value) {
    switch (kind) {
        case Kind::int32:
        case Kind::int64: {
            if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
            int overflow = 0;
            const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            // A return of -1 is either the value -1 or an error, so the error indicator decides.
            // It is cleared because the caller raises its own refusal.
            if (overflow != 0 || (whole == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            return kind == Kind::int64 ||
                   (whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max());
        }
        case Kind::float64: return PyFloat_Check(value.ptr());
        case Kind::binary: return PyBytes_Check(value.ptr());
    }
    return false;
}

std::string schema_text(const Field *begin, const Field *end) {
    std::string out;
    for (const Field *field = begin; field != end; ++field) {
        if (!out.empty()) out += ", ";
        out += field->name;
        out += ' ';
        out += spark_type(field->kind);
    }
    return out;
}

}  // namespace

// Sizing the vector makes a separate empty list per column; copies of one list would all refer to
// the same Python object.
ResultBatch::ResultBatch(const Fields &fields) : fields_(fields), values_(fields.size()) {}

// The whole row is checked before any value is appended, so a refused row leaves the column lists
// equally long and the rows added earlier usable.
void ResultBatch::add(std::initializer_list<nb::handle> row) {
    if (row.size() != fields_.size()) raise_value_error(kRowRefusal);
    size_t i = 0;
    for (nb::handle value : row)
        if (!fits(fields_[i++].kind, value)) raise_value_error(kRowRefusal);
    i = 0;
    for (nb::handle value : row) values_[i++].append(value);
    ++rows_;
}

std::string ResultBatch::schema() const { return schema_text(fields_.data(), fields_.data() + fields_.size()); }

// The explicit type keeps each column as its schema declares it even when no row was added, where
// pyarrow would have no values to infer a type from. The lists are left in place, so more rows can
// be added afterwards.
nb::object ResultBatch::batch() const {
    nb::object pa = imp("pyarrow");
    nb::list arrays_of, names;
    for (size_t i = 0; i < fields_.size(); ++i) {
        arrays_of.append(kw_call(pa.attr("array"), {values_[i]}, {{"type", pa.attr(arrow_type(fields_[i].kind))()}}));
        names.append(nb::str(fields_[i].name));
    }
    return kw_call(pa.attr("RecordBatch").attr("from_arrays"), {arrays_of}, {{"names", names}});
}

nb::object ResultBatch::batches() const {
    nb::list out;
    out.append(batch());
    return nb::iter(out);
}

std::string schema_of(const Fields &fields) { return schema_text(fields.data(), fields.data() + fields.size()); }

// The first column's byte count sets the number of rows and the later ones must agree: 12 bytes of
// int32 and 24 bytes of int64 both make 3 rows. A binary column is refused here because its values
// have no fixed width.
nb::object column_batch(const Fields &fields, const std::vector<std::string> &columns) {
    if (columns.size() != fields.size()) raise_value_error(kRowRefusal);
    nb::object pa = imp("pyarrow"), from_buffer = imp("numpy.frombuffer");
    nb::list arrays_of, names;
    size_t rows = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t width = fields[i].kind == Kind::int32 ? 4 : 8;
        if (fields[i].kind == Kind::binary || columns[i].size() % width != 0 || (i > 0 && columns[i].size() / width != rows))
            raise_value_error(kRowRefusal);
        rows = columns[i].size() / width;
        nb::object values = kw_call(from_buffer, {nb::bytes(columns[i].data(), columns[i].size())},
                                    {{"dtype", nb::str(arrow_type(fields[i].kind))}});
        arrays_of.append(kw_call(pa.attr("array"), {values}, {{"type", pa.attr(arrow_type(fields[i].kind))()}}));
        names.append(nb::str(fields[i].name));
    }
    return kw_call(pa.attr("RecordBatch").attr("from_arrays"), {arrays_of}, {{"names", names}});
}

// The row count comes from `values`, so even the first fixed-width column is checked against it.
// The pointers are read only during the call.
nb::object column_batch(const Fields &fields, const std::vector<std::string> &columns,
                        const std::vector<const std::string *> &values) {
    if (fields.empty() || fields.back().kind != Kind::binary || columns.size() + 1 != fields.size())
        raise_value_error(kRowRefusal);
    nb::object pa = imp("pyarrow");
    nb::object from_buffers = pa.attr("Array").attr("from_buffers"), py_buffer = pa.attr("py_buffer");
    const size_t rows = values.size();
    nb::list arrays_of, names;
    for (size_t i = 0; i < columns.size(); ++i) {
        const size_t width = fields[i].kind == Kind::int32 ? 4 : 8;
        if (fields[i].kind == Kind::binary || columns[i].size() != rows * width) raise_value_error(kRowRefusal);
        nb::list buffers;
        // The first buffer of an Arrow array is its validity bitmap; None there means that no
        // value is null.
        buffers.append(nb::none());
        buffers.append(py_buffer(nb::bytes(columns[i].data(), columns[i].size())));
        arrays_of.append(from_buffers(pa.attr(arrow_type(fields[i].kind))(), nb::int_(rows), buffers));
        names.append(nb::str(fields[i].name));
    }
    size_t total = 0;
    for (const std::string *value : values) total += value->size();
    // Arrow's binary type keeps signed 32-bit offsets, so one batch can hold at most 2147483647
    // bytes of values. Checking the total first keeps the running offsets below from overflowing.
    if (total > (size_t)std::numeric_limits<int32_t>::max()) raise_value_error(kRowRefusal);
    // One offset more than there are rows: value r lies between offsets r and r + 1. Values of 2,
    // 0 and 1 bytes give 0, 2, 2, 3.
    std::vector<int32_t> offsets(rows + 1, 0);
    // Allocated without contents and filled in place before anything else sees it, which spares a
    // second copy of the values.
    nb::bytes data = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)total));
    if (!data.is_valid()) throw nb::python_error();
    char *at = PyBytes_AS_STRING(data.ptr());
    for (size_t r = 0; r < rows; ++r) {
        if (!values[r]->empty()) std::memcpy(at + offsets[r], values[r]->data(), values[r]->size());
        offsets[r + 1] = offsets[r] + (int32_t)values[r]->size();
    }
    nb::list buffers;
    buffers.append(nb::none());
    buffers.append(py_buffer(nb::bytes(reinterpret_cast<const char *>(offsets.data()), offsets.size() * 4)));
    buffers.append(py_buffer(data));
    arrays_of.append(from_buffers(pa.attr("binary")(), nb::int_(rows), buffers));
    names.append(nb::str(fields.back().name));
    return kw_call(pa.attr("RecordBatch").attr("from_arrays"), {arrays_of}, {{"names", names}});
}

}  // namespace zq::spark_batches

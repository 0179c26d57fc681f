/*
 * Takes the buffers of a pyarrow text or binary array without copying values out, so rows can be
 * read in place. read_text checks type, length and buffer sizes, then walks the offsets through
 * start, the same reader value uses later. Those later reads check no bounds, so they rely on
 * read_text having returned without raising.
 */
#include "spark/datasets/arrow_text_spark_support.h"

#include <cstring>

namespace zq::spark_arrow {

// Accepts r equal to the row count too, since a value ends where the next one starts.
int64_t TextColumn::start(int64_t r) const {
    if (wide) {
        int64_t at;
        std::memcpy(&at, offsets.bytes() + (size_t)(first + r) * 8, 8);
        return at;
    }
    int32_t at;
    std::memcpy(&at, offsets.bytes() + (size_t)(first + r) * 4, 4);
    return at;
}

namespace {

void hold(arrays::HeldBuffer &held, nb::handle buffer, const char *who) {
    if (!held.hold(buffer)) raise_type_error(std::string(who) + " read a column whose values are not in memory.");
}

}  // namespace

// with_validity is set here but never cleared, so `out` should be a fresh TextColumn.
void read_text(nb::handle array, int64_t rows, TextColumn &out, const char *who, const char *refusal, bool bytes) {
    const std::string type = zq::str(array.attr("type"));
    const bool accepted = bytes ? type == "binary" || type == "large_binary"
                                : type == "string" || type == "large_string" || type == "utf8" || type == "large_utf8";
    if (!accepted)
        raise_type_error(std::string(who) + " expected a " + (bytes ? "binary" : "text") + " column and were given " +
                         type + ".");
    out.wide = type == "large_string" || type == "large_utf8" || type == "large_binary";
    out.first = nb::cast<int64_t>(array.attr("offset"));
    if (nb::cast<int64_t>(nb::int_(array.attr("__len__")())) != rows || out.first < 0) raise_value_error(refusal);
    nb::object buffers = array.attr("buffers")();
    if (py_len(buffers) < 3) raise_value_error(refusal);
    nb::object validity = getitem(buffers, 0), offsets = getitem(buffers, 1), data = getitem(buffers, 2);
    if (offsets.is_none()) raise_value_error(refusal);
    hold(out.offsets, offsets, who);
    const size_t width = out.wide ? 8 : 4;
    // One entry more than the values: offset 2 with 3 rows needs 6 entries, 24 bytes narrow or 48
    // wide.
    if (out.offsets.size() / width < (size_t)(out.first + rows + 1)) raise_value_error(refusal);
    if (!validity.is_none()) {
        hold(out.validity, validity, who);
        out.with_validity = true;
        // Validity is one bit per value, rounded up to bytes: 2 + 7 values need 2.
        if (out.validity.size() < (size_t)((out.first + rows + 7) / 8)) raise_value_error(refusal);
    }
    // Without a data buffer the size stays 0, so only empty values pass the loop below.
    size_t data_size = 0;
    if (!data.is_none()) {
        hold(out.data, data, who);
        data_size = out.data.size();
    }
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t from = out.start(r), to = out.start(r + 1);
        // The signed tests come first, so `to` cannot be negative when cast to unsigned. Null rows
        // are checked as well.
        if (from < 0 || to < from || (uint64_t)to > data_size) raise_value_error(refusal);
    }
}

}  // namespace zq::spark_arrow

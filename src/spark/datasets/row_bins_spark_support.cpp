/*
 * Turns each row of a partition's Arrow batches into small bin numbers, one per plan column and
 * one for the row's side, packed several to a 64-bit word. encoded_plan writes the columns' bins
 * as a run of 8-byte words and text bytes, and decoded_plan reads them back in the same order, so
 * the two must change together. row_bins decodes the plan once per partition, builds its lookups,
 * then works through the batches one at a time: it collects the column pointers under the GIL and
 * computes the bins without it. The packed results are kept until the input is read to its end and
 * only then made into output batches.
 */
#include "spark/datasets/row_bins_spark_support.h"
#include "host/arrays.h"
#include "spark/datasets/arrow_text_spark_support.h"
#include "spark/datasets/ks_walk_spark_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <limits>
#include <unordered_map>

namespace zq::spark_row_bins {

namespace {

const char *kPlanRefusal = "The rows' bins were given a plan they cannot read.";
const char *kRowsRefusal = "The rows' bins were given rows they cannot read.";
// Caps on the counts a plan may state, applied before they size or fill anything. They also keep
// the sum of text lengths in range: 2^26 texts of 2^26 bytes each come to 2^52, well within an
// int64.
constexpr int64_t kMostColumns = 1 << 20, kMostEntries = int64_t(1) << 26;

// Appends the word in the machine's own byte order; decoded_plan copies it back the same way, so
// both ends must share that order.
void put(std::string &into, int64_t word) { into.append(reinterpret_cast<const char *>(&word), 8); }

// -0.0 as 0.0: a lookup of numbers compares them as Spark's maps do
uint64_t number_key(double value) {
    // Both zeros compare equal to 0.0 but differ in their sign bit, and the key is the bit
    // pattern, so without this step they would be two different keys.
    if (value == 0.0) value = 0.0;
    uint64_t key;
    std::memcpy(&key, &value, 8);
    return key;
}

// The decoded columns with one lookup slot per column in each of the three vectors, all indexed by
// the column's place in the plan. The keys of `texts` are views into the strings of `columns`, so
// those strings must not be changed or moved while the plan is in use.
struct Plan {
    // How many of the leading columns come before the side in the packed order.
    int64_t features = 0;
    std::vector<ColumnBins> columns;
    std::vector<std::unordered_map<std::string_view, int64_t>> texts;
    std::vector<std::unordered_map<int64_t, int64_t>> wholes;
    std::vector<std::unordered_map<uint64_t, int64_t>> numbers;
};

// Reads the plan with a cursor, `at`, that moves forward only. Every count and bin is checked
// against a range as it is read, and the plan is refused unless its bytes are used up exactly.
std::unique_ptr<Plan> decoded_plan(nb::handle plan_bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(plan_bytes.ptr()) || PyBytes_AsStringAndSize(plan_bytes.ptr(), &data, &size) != 0)
        raise_value_error(kPlanRefusal);
    size_t at = 0;
    // Reads the next 8-byte word and refuses it if the bytes run out or the value lies outside
    // [least, most].
    auto word = [&](int64_t least, int64_t most) {
        if ((size_t)size < at + 8) raise_value_error(kPlanRefusal);
        int64_t value;
        std::memcpy(&value, data + at, 8);
        at += 8;
        if (value < least || value > most) raise_value_error(kPlanRefusal);
        return value;
    };
    auto plan = std::make_unique<Plan>();
    const int64_t columns = word(0, kMostColumns);
    plan->features = word(0, columns);
    plan->columns.resize((size_t)columns);
    plan->texts.resize((size_t)columns);
    plan->wholes.resize((size_t)columns);
    plan->numbers.resize((size_t)columns);
    for (int64_t c = 0; c < columns; ++c) {
        ColumnBins &column = plan->columns[(size_t)c];
        // The order of these reads is the order in which encoded_plan puts them. The kind decides
        // how the entries that follow are read.
        column.kind = word(ColumnBins::kBounds, ColumnBins::kNumbers);
        // kNoValue itself is allowed for these three bins, so a plan can send missing, unlisted or
        // topmost values to no bin.
        column.missing = word(0, kNoValue);
        column.unlisted = word(0, kNoValue);
        column.last = word(0, kNoValue);
        const int64_t entries = word(0, kMostEntries);
        if (column.kind == ColumnBins::kTexts) {
            std::vector<int64_t> lengths;
            int64_t total = 0;
            for (int64_t e = 0; e < entries; ++e) {
                lengths.push_back(word(0, kMostEntries));
                total += lengths.back();
            }
            // The texts' bytes are padded to whole words: 13 bytes take 16, and the cursor later
            // skips the 3 left over. The size is checked for the padded run as a whole, before any
            // text is copied.
            const size_t padded = (size_t)((total + 7) / 8 * 8);
            if ((size_t)size < at + padded) raise_value_error(kPlanRefusal);
            for (int64_t length : lengths) {
                column.texts.emplace_back(data + at, (size_t)length);
                at += (size_t)length;
            }
            at += padded - (size_t)total;
        } else {
            for (int64_t e = 0; e < entries; ++e) {
                const int64_t value = word(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
                if (column.kind == ColumnBins::kWholes) {
                    column.wholes.push_back(value);
                } else {
                    const double number = spark_ks_walk::double_of(value);
                    // A NaN could not be ordered among bounds, and among listed numbers it would
                    // never be looked up, since row_bins sends NaN rows to the missing bin first.
                    if (std::isnan(number)) raise_value_error(kPlanRefusal);
                    column.numbers.push_back(number);
                }
            }
            // number_bin searches the bounds by halving, which needs them ascending. Equal
            // neighbours pass this check; infinities do not, though a kNumbers list may hold them.
            if (column.kind == ColumnBins::kBounds &&
                (!std::is_sorted(column.numbers.begin(), column.numbers.end()) ||
                 std::any_of(column.numbers.begin(), column.numbers.end(), [](double b) { return !std::isfinite(b); })))
                raise_value_error(kPlanRefusal);
        }
        // the lookups' places (the first of two equal values)
        for (size_t e = 0; e < column.texts.size(); ++e)
            plan->texts[(size_t)c].emplace(std::string_view(column.texts[e]), (int64_t)e);
        for (size_t e = 0; e < column.wholes.size(); ++e) plan->wholes[(size_t)c].emplace(column.wholes[e], (int64_t)e);
        // A kBounds column fills `numbers` too but is searched by order, so it needs no lookup.
        if (column.kind == ColumnBins::kNumbers)
            for (size_t e = 0; e < column.numbers.size(); ++e)
                plan->numbers[(size_t)c].emplace(number_key(column.numbers[e]), (int64_t)e);
    }
    // Bytes left over mean that the plan was not written in this layout.
    if (at != (size_t)size) raise_value_error(kPlanRefusal);
    return plan;
}

// A column of 64-bit whole numbers of an Arrow batch, read in place.
struct WholeColumn {
    // The array's buffers, held here because the values are read straight from their memory after
    // the GIL is released.
    arrays::HeldBuffer validity, data;
    bool with_validity = false;
    // The array's offset into its buffers, not zero when it is a slice; it applies to the validity
    // bits as well as the values. With first 8, row 3 is element 11: bit 3 of validity byte 1.
    int64_t first = 0;
    bool present(int64_t r) const {
        const int64_t i = first + r;
        return !with_validity || ((validity.bytes()[i >> 3] >> (i & 7)) & 1);
    }
    int64_t value(int64_t r) const {
        int64_t v;
        std::memcpy(&v, data.bytes() + (size_t)(first + r) * 8, 8);
        return v;
    }
};

// Checks type, length and buffer sizes up front, so that `present` and `value` can read without
// checks of their own for any row below `rows`.
void read_wholes(nb::handle array, int64_t rows, WholeColumn &out) {
    if (zq::str(array.attr("type")) != "int64") raise_type_error("The rows' bins expected a column of 64-bit whole numbers.");
    out.first = nb::cast<int64_t>(array.attr("offset"));
    if (nb::cast<int64_t>(nb::int_(array.attr("__len__")())) != rows || out.first < 0) raise_value_error(kRowsRefusal);
    nb::object buffers = array.attr("buffers")();
    if (py_len(buffers) < 2) raise_value_error(kRowsRefusal);
    nb::object validity = getitem(buffers, 0), data = getitem(buffers, 1);
    // An empty array may come without usable buffers, and with no rows nothing will read them.
    if (rows == 0) return;
    if (data.is_none() || !out.data.hold(data) || out.data.size() < (size_t)(out.first + rows) * 8)
        raise_value_error(kRowsRefusal);
    if (!validity.is_none()) {
        // One bit per element, rounded up to whole bytes: an offset of 3 and 10 rows need 13 bits,
        // so 2 bytes.
        if (!out.validity.hold(validity) || out.validity.size() < (size_t)((out.first + rows + 7) / 8))
            raise_value_error(kRowsRefusal);
        out.with_validity = true;
    }
}

// A number's bin among the ascending finite bounds: the first bound at or
// above it; above every bound, `last`; NaN (a missing value) `missing`.
int64_t number_bin(const ColumnBins &column, double value) {
    // Tested first because every comparison with NaN is false, and the search would then return
    // the first bound. For other values, with bounds 1, 5 and 10: 5 gets bin 1, 5.5 gets bin 2 and
    // 11 gets `last`.
    if (std::isnan(value)) return column.missing;
    const auto found = std::lower_bound(column.numbers.begin(), column.numbers.end(), value);
    return found == column.numbers.end() ? column.last : (int64_t)(found - column.numbers.begin());
}

// Any bin outside [0, kNoValue) becomes kNoValue. A negative one, taken as unsigned, would
// otherwise set high bits belonging to other values of the same word.
int64_t packed_value(int64_t bin) { return bin >= 0 && bin < kNoValue ? bin : kNoValue; }

// The body of the pass (bound to its plan, given a partition's Arrow batches
// of the side and the plan's columns): one row (r: 0, b: the batch's rows as
// a 64-bit whole number, then its packed words, word by word) per batch.
nb::object row_bins(nb::handle plan_bytes, nb::handle batches) {
    const std::unique_ptr<Plan> plan = decoded_plan(plan_bytes);
    const size_t columns = plan->columns.size();
    // One value more than the plan has columns, for the side.
    const int64_t values = (int64_t)columns + 1, words = packed_words(values);
    nb::object as_double = imp("numpy.float64"), as_int32 = imp("numpy.int32");
    std::vector<std::string> blobs;
    for (nb::handle batch : nb::iter(batches)) {
        // The batch holds the side in column 0 and plan column c in column c + 1.
        if (nb::cast<Py_ssize_t>(batch.attr("num_columns")) != (Py_ssize_t)columns + 1) raise_value_error(kRowsRefusal);
        const int64_t rows = nb::cast<int64_t>(batch.attr("num_rows"));
        // Declared per batch beside the raw pointers that batch_column returns, so what it puts
        // here lasts as long as they are read.
        std::vector<nb::object> owners;
        const int32_t *sides = static_cast<const int32_t *>(spark_ks_walk::batch_column(batch, 0, as_int32, rows, owners));
        // For each column just one of these three slots is filled, chosen by its kind; the packing
        // loop below must branch on the kind in the same way.
        std::vector<const double *> doubles(columns, nullptr);
        std::vector<std::unique_ptr<spark_arrow::TextColumn>> texts(columns);
        std::vector<std::unique_ptr<WholeColumn>> wholes(columns);
        for (size_t c = 0; c < columns; ++c) {
            const int64_t kind = plan->columns[c].kind;
            nb::object array = batch.attr("column")(nb::int_((int64_t)c + 1));
            if (kind == ColumnBins::kTexts) {
                texts[c] = std::make_unique<spark_arrow::TextColumn>();
                spark_arrow::read_text(array, rows, *texts[c], "The rows' bins", kRowsRefusal);
            } else if (kind == ColumnBins::kWholes) {
                wholes[c] = std::make_unique<WholeColumn>();
                read_wholes(array, rows, *wholes[c]);
            } else {
                doubles[c] = static_cast<const double *>(spark_ks_walk::batch_column(batch, (Py_ssize_t)c + 1, as_double, rows, owners));
            }
        }
        // Eight bytes for the row count, then `words` runs of `rows` words each: 1000 rows of 2
        // words take 16008 bytes.
        std::string blob((size_t)(8 + 8 * words * rows), '\0');
        {
            // From here to the end of the block no Python object may be touched; everything needed
            // was read into plain pointers and held buffers above.
            nb::gil_scoped_release unlocked;
            std::vector<uint64_t> packed((size_t)(words * rows), 0);
            // Value k of row r goes into word k / kPackedValues of that row, and all the rows'
            // first words come before their second ones. The bits are ORed into words that start
            // at zero, so each pair of k and r must be placed just once.
            auto place = [&](int64_t k, int64_t r, int64_t bin) {
                packed[(size_t)((k / kPackedValues) * rows + r)] |= (uint64_t)packed_value(bin)
                                                                   << (unsigned)(kPackedBits * (k % kPackedValues));
            };
            for (size_t c = 0; c < columns; ++c) {
                const ColumnBins &column = plan->columns[c];
                // the side sits after the features
                const int64_t k = (int64_t)c < plan->features ? (int64_t)c : (int64_t)c + 1;
                // a listed value's place, else the column's bin of values not listed
                auto listed = [&](const auto &places, const auto &key) {
                    const auto found = places.find(key);
                    return found == places.end() ? column.unlisted : found->second;
                };
                if (column.kind == ColumnBins::kTexts) {
                    const spark_arrow::TextColumn &text = *texts[c];
                    // Presence is tested before the lookup, so a missing text gets the column's
                    // missing bin and not its unlisted one.
                    for (int64_t r = 0; r < rows; ++r)
                        place(k, r, text.present(r) ? listed(plan->texts[c], text.value(r)) : column.missing);
                } else if (column.kind == ColumnBins::kWholes) {
                    const WholeColumn &whole = *wholes[c];
                    for (int64_t r = 0; r < rows; ++r)
                        place(k, r, whole.present(r) ? listed(plan->wholes[c], whole.value(r)) : column.missing);
                } else if (column.kind == ColumnBins::kNumbers) {
                    for (int64_t r = 0; r < rows; ++r) {
                        const double v = doubles[c][r];
                        // These columns carry missing values as NaN, which is caught before a key
                        // is made of its bits.
                        place(k, r, std::isnan(v) ? column.missing : listed(plan->numbers[c], number_key(v)));
                    }
                } else {
                    for (int64_t r = 0; r < rows; ++r) place(k, r, number_bin(column, doubles[c][r]));
                }
            }
            // Fills the place that the loop above left free. With 3 features among 5 columns, the
            // features take 0 to 2, the side 3 and the other two columns 4 and 5.
            for (int64_t r = 0; r < rows; ++r) place(plan->features, r, sides[r]);
            std::memcpy(&blob[0], &rows, 8);
            // A batch without rows still gives a blob, made of its row count alone.
            if (!packed.empty()) std::memcpy(&blob[8], packed.data(), packed.size() * 8);
        }
        blobs.push_back(std::move(blob));
    }
    // A partition without batches gives an empty iterator.
    nb::list out;
    if (!blobs.empty()) {
        std::vector<std::string> one(1);
        for (std::string &blob : blobs) {
            one[0] = std::move(blob);
            out.append(spark_ks_walk::range_rows(one));
        }
    }
    return nb::iter(out);
}

constexpr PackageModule executors_module{"zorq_quorvel._spark_executors"};
ModuleObject row_bins_object{executors_module, "_row_bins"};

}  // namespace

// Writes the column count and the feature count, then for each column its kind, three bins, entry
// count and entries. Nothing is checked here; a plan over the limits or with unsorted bounds is
// refused when decoded_plan reads it.
std::string encoded_plan(const std::vector<ColumnBins> &columns, int64_t features) {
    std::string out;
    put(out, (int64_t)columns.size());
    put(out, features);
    for (const ColumnBins &column : columns) {
        put(out, column.kind);
        put(out, column.missing);
        put(out, column.unlisted);
        put(out, column.last);
        if (column.kind == ColumnBins::kTexts) {
            put(out, (int64_t)column.texts.size());
            // All the lengths come before the first text, so the reader knows the size of the
            // whole run before it copies any of it.
            for (const std::string &text : column.texts) put(out, (int64_t)text.size());
            size_t total = 0;
            for (const std::string &text : column.texts) {
                out += text;
                total += text.size();
            }
            // The outer remainder makes the padding 0 rather than 8 when the total is already a
            // multiple of 8, as the reader's rounding expects.
            out.append((8 - total % 8) % 8, '\0');
        } else if (column.kind == ColumnBins::kWholes) {
            put(out, (int64_t)column.wholes.size());
            for (int64_t whole : column.wholes) put(out, whole);
        } else {
            put(out, (int64_t)column.numbers.size());
            // Bounds and listed numbers travel as their bit patterns, so they arrive exactly as
            // they were.
            for (double number : column.numbers) put(out, spark_ks_walk::bits_of(number));
        }
    }
    return out;
}

// Defines the object that row_bins_function hands out, so it has to run before that is called.
void register_row_bins(nb::module_ &m) {
    row_bins_object.define(m, fn(m, "_row_bins", Sig().a("plan").a("batches"), &row_bins,
                                 {"", "", "One partition's bins of every row, packed, batch by batch."}));
}

nb::object row_bins_function() { return row_bins_object.get(); }

}  // namespace zq::spark_row_bins

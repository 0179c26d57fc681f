// Metric kernels: neighbourhood fairness over neighbour lists, per-value
// outlier scores, per-entry text checks of raw columns and per-dimension
// statistics of embedding vectors. Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernels/num_view.h"

namespace zq {
namespace kernels {

// ---------------------------------------------------------------- neighbourhoods

// A row-major matrix of neighbour positions: `columns` positions per row.
struct NeighbourLists {
    const int64_t *positions = nullptr;
    int64_t rows = 0, columns = 0;
};

// Where an index fell outside its array: bad_index >= 0 then.
struct IndexFault {
    int64_t bad_index = -1, bad_size = 0;
};

struct ConsistencyResult : IndexFault {
    double mean = 0.0;  // mean over the predictions of |p - mean of its neighbourhood|
    int64_t rows = 0;
};
// For each prediction i: |values[i] - mean(values at the first `take`
// positions of row i)|, averaged over all predictions. A prediction without a
// neighbour row, or a neighbour position outside `values`, is an index fault.
ConsistencyResult neighbourhood_consistency(const NeighbourLists &lists, const double *values, int64_t count,
                                            int64_t take);

struct CounterfactualResult : IndexFault {
    int64_t candidates = 0, with_counterfactual = 0;
};
// Among the rows flagged in `candidates` (one flag per neighbour row), those
// with at least one neighbour flagged in `counterfactual`.
CounterfactualResult counterfactual_share(const NeighbourLists &lists, const bool *candidates, int64_t candidate_count,
                                          const bool *counterfactual, int64_t counterfactual_count);

// ---------------------------------------------------------------- outlier scores

// |(x - mean) / sd| with the sample standard deviation over the non-NaN
// values; undefined scores (NaN input, 0/0, too few values) are 0.
void zscore_scores(const double *values, int64_t count, double *scores);
// |(x - median) / median(|x - median|)| over the non-NaN values; undefined
// scores are 0, a deviation over a zero scale is +inf.
void median_deviation_scores(const double *values, int64_t count, double *scores);
// The linear-interpolation quantile of numpy (position q * (n - 1) of the
// sorted values); NaN when a value is NaN.
double linear_quantile(const double *values, int64_t count, double q);
// max(0, (q1 - x) / w) + max(0, (x - q3) / w) with w = q3 - q1; NaN stays NaN.
void interquartile_scores(const double *values, int64_t count, double q1, double q3, double *scores);

// ---------------------------------------------------------------- text entries

// One string entry: its code units (1, 2 or 4 bytes each) and its length in
// code points.
struct Text {
    const void *data = nullptr;
    int64_t length = 0;
    int kind = 1;
    bool ascii = false;

    uint32_t at(int64_t i) const {
        if (kind == 1) return static_cast<const uint8_t *>(data)[i];
        if (kind == 2) return static_cast<const uint16_t *>(data)[i];
        return static_cast<const uint32_t *>(data)[i];
    }
};

// Each character other than ASCII letters and digits that occurs in `texts`,
// with the rows holding it (each text counted once per character, `weights`
// the rows holding each text; null: one each).
std::vector<std::pair<uint32_t, int64_t>> separator_rows(const std::vector<Text> &texts,
                                                        const std::vector<int64_t> *weights);
// How many of those characters occur in more than `share` of `rows` rows.
int64_t frequent_separators(const std::vector<std::pair<uint32_t, int64_t>> &counts, int64_t rows, double share);
// The number of distinct characters other than ASCII letters and digits that
// occur in more than `share` of `rows` rows (each counted once per row).
// `weights`: the rows holding each text (null: one each).
int64_t frequent_separator_count(const std::vector<Text> &texts, int64_t rows, double share,
                                 const std::vector<int64_t> *weights = nullptr);

// Upper- and lower-case tests of str.isupper / str.islower for an ASCII text.
struct CaseFlags {
    bool upper = false, lower = false;
};
CaseFlags ascii_case(const Text &text);

// True when the text holds a lone surrogate code point (not UTF-8 encodable).
bool has_surrogate(const Text &text);

// uuid.UUID(text) on an ASCII text: Valid, Invalid, or Undecided when the
// hexadecimal conversion needs the interpreter's own rules.
enum class Verdict { Valid, Invalid, Undecided };
Verdict ascii_uuid(const Text &text);
// float(text).is_integer() on an ASCII text, for the plain forms
// [+-]?digits[.digits] with optional surrounding blanks; Undecided otherwise.
Verdict ascii_whole_number(const Text &text);
// The match of "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$".
bool email_shape(const Text &text);

// Date formats of the host's strptime, limited to the directives %d %m %y %Y
// %B %b and %%; blanks in a format match one or more whitespace characters,
// letters match without regard to case.
class DateFormats {
public:
    // `month_names` and `month_abbreviations`: the twelve lower-case names.
    DateFormats(const std::vector<std::string> &formats, const std::vector<std::string> &month_names,
                const std::vector<std::string> &month_abbreviations);
    // False when a format uses a directive outside the supported ones (or
    // twice), or a month name is not ASCII: the caller then parses with the host.
    bool supported() const { return supported_; }
    // Index of the first format that parses the whole ASCII text into a valid
    // date, or -1.
    int match(const Text &text) const;

    struct Token {
        enum Kind { Literal, Blank, Directive } kind;
        char value;  // the literal (lower case) or the directive letter
    };

private:
    std::vector<std::vector<Token>> formats_;
    std::vector<std::string> full_names_, short_names_;  // in the order the host's pattern tries them
    std::vector<int> full_months_, short_months_;        // month number of each
    bool supported_ = true;
};

// ---------------------------------------------------------------- embeddings

// Per-dimension sums, minima and maxima of a set of vectors, accumulated in
// row order (as numpy reduces along axis 0); NaN propagates to min and max.
struct DimensionStats {
    std::vector<double> sums, minima, maxima;
    int64_t rows = 0;
    void start(size_t dimensions);
    void add(const double *vector, int64_t stride);
};

// Intersection over union of the bounding boxes [min_a, max_a] and
// [min_b, max_b]. Dimensions in which both sets hold one and the same value
// are left out on both sides (their extents are 0 in the union and in the
// intersection alike); a dimension in which the boxes are apart or touch
// makes the value 0. `identical` is set when the boxes are equal. The value
// is the ratio of the two volumes when both products are normal numbers, and
// else the product of the per-dimension ratios, which neither overflows nor
// loses the ratio when both volumes underflow.
double box_overlap(const std::vector<double> &min_a, const std::vector<double> &max_a,
                   const std::vector<double> &min_b, const std::vector<double> &max_b, bool &identical);

// ---------------------------------------------------------------- accuracy

// An outcome label as a number: integral (compared exactly with the values
// of integer and boolean labels) or floating.
struct OutcomeLabel {
    bool floating = false;
    int64_t integral = 0;
    double value = 0.0;
};

// The counts behind accuracy and the true positive and true negative rates:
// the rows, the rows where prediction and label are equal, and for each
// outcome label the rows holding it and the correct ones among them.
struct AccuracyTally {
    int64_t rows = 0, correct = 0;
    int64_t positives = 0, correct_positives = 0;
    int64_t negatives = 0, correct_negatives = 0;
};

// Tallies predictions against labels (views of one size) as numpy's `==`
// compares them: in double precision when either side is of a floating kind
// (or the outcome label is floating), exactly as 64-bit integers otherwise;
// NaN equals nothing. Unsigned 64-bit views are not accepted (numpy joins
// them with signed integers as floats).
AccuracyTally tally_accuracy(const NumView &predictions, const NumView &labels, const OutcomeLabel &positive,
                             const OutcomeLabel &negative);

}  // namespace kernels
}  // namespace zq

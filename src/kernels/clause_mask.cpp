#include "kernels/clause_mask.h"

#include "kernels/num_dispatch.h"

namespace zq {
namespace kernels {

namespace {

template <class T, ClauseOp Op>
void fill(const NumView &values, double literal, bool negated, const uint8_t *parent, uint8_t *out) {
    const T *data = static_cast<const T *>(values.data);
    const int64_t stride = values.stride;
    for (int64_t i = 0; i < values.size; ++i) {
        const double value = static_cast<double>(data[i * stride]);
        bool holds;
        if constexpr (Op == ClauseOp::Equal) holds = value == literal;
        else if constexpr (Op == ClauseOp::NotEqual) holds = value != literal;
        else if constexpr (Op == ClauseOp::AtMost) holds = value <= literal;
        else if constexpr (Op == ClauseOp::Above) holds = value > literal;
        else if constexpr (Op == ClauseOp::Below) holds = value < literal;
        else holds = value >= literal;
        holds = holds != negated;
        out[i] = (parent == nullptr || parent[i]) && holds;
    }
}

template <class T>
void fill_typed(const NumView &values, ClauseOp op, double literal, bool negated, const uint8_t *parent, uint8_t *out) {
    switch (op) {
        case ClauseOp::Equal: fill<T, ClauseOp::Equal>(values, literal, negated, parent, out); break;
        case ClauseOp::NotEqual: fill<T, ClauseOp::NotEqual>(values, literal, negated, parent, out); break;
        case ClauseOp::AtMost: fill<T, ClauseOp::AtMost>(values, literal, negated, parent, out); break;
        case ClauseOp::Above: fill<T, ClauseOp::Above>(values, literal, negated, parent, out); break;
        case ClauseOp::Below: fill<T, ClauseOp::Below>(values, literal, negated, parent, out); break;
        case ClauseOp::AtLeast: fill<T, ClauseOp::AtLeast>(values, literal, negated, parent, out); break;
    }
}

}  // namespace

void clause_mask(const NumView &values, ClauseOp op, double literal, bool negated, const uint8_t *parent, uint8_t *out) {
    dispatch_kind(values.kind, [&](auto sample) {
        fill_typed<decltype(sample)>(values, op, literal, negated, parent, out);
        return 0;
    });
}

int64_t selected_rows(const uint8_t *mask, int64_t rows) {
    int64_t selected = 0;
    for (int64_t i = 0; i < rows; ++i) selected += mask[i] != 0;
    return selected;
}

}  // namespace kernels
}  // namespace zq

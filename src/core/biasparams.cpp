// Module zorq_quorvel.core.biasparams: the bias parameters record.
#include "core/biasparams.h"
#include "host/host.h"

using namespace zq;

namespace {

void def_bias_params(nb::module_ &m) {
    // the typing name the field annotations use, so that they resolve here
    from_import(m, imp("typing"), {"Any"});
    ClassNs record(m, "BiasParams");
    bias::bias_params_class.define(m, record.make_dataclass({
        {"protected", "str | None"},
        {"privileged", "Any | None"},
        {"unprivileged", "Any | None"},
        {"positive_outcome_label", "Any"},
        {"negative_outcome_label", "Any"},
    }));
}

}  // namespace

ZQ_MODULE(init_core_biasparams, "zorq_quorvel.core.biasparams") { def_bias_params(m); }

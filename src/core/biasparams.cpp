// Module zorq_quorvel.core.biasparams: the bias parameters record.
#include "host/host.h"

ZQ_MODULE(init_core_biasparams, "zorq_quorvel.core.biasparams") {
    // the typing name the field annotations use, so that they resolve here
    m.attr("Any") = zq::imp("typing.Any");
    zq::ClassNs ns(m, "BiasParams");
    m.attr("BiasParams") = ns.make_dataclass({
        {"protected", "str | None"},
        {"privileged", "Any | None"},
        {"unprivileged", "Any | None"},
        {"positive_outcome_label", "Any"},
        {"negative_outcome_label", "Any"},
    });
}

// Module zorq_quorvel.core.biasparams: the bias parameters record.
#include "core/biasparams.h"
#include "host/host.h"

using namespace zq;

namespace {

// Defines the Python dataclass that carries a bias analysis's settings, and ties it to the C++
// handle declared in the header. The module initialiser runs def_bias_params, which builds the
// class from name and annotation pairs, appends this text to its docstring and then registers it.
// No values are checked here.
const char *const BIAS_PARAMS_DOC =
    "\n\nWhich attribute a bias analysis protects, which of its values mark the groups it compares, and\n"
    "which labels are the outcomes. Every field is required (by position or keyword).\n\n"
    "Fields\n------\n"
    "    protected\n"
    "        The name of the protected column: the bias dataset's protected column (None: the dataset's).\n"
    "        A snapshot refuses another name, a feature's included.\n"
    "    privileged, unprivileged\n"
    "        The protected value (or a list of values) of the privileged and of the unprivileged group;\n"
    "        a value the protected column does not hold is refused, naming the values it holds.\n"
    "    positive_outcome_label, negative_outcome_label\n"
    "        The target and prediction values that count as the positive and the negative outcome (such\n"
    "        as 1 and 0); they must differ.\n";

void def_bias_params(nb::module_ &m) {
    // the typing name the field annotations use, so that they resolve here
    from_import(m, imp("typing"), {"Any"});
    ClassNs record(m, "BiasParams");
    // The order of the entries is the order of positional arguments. None has a default, so a
    // field annotated with None must still be passed explicitly.
    nb::object params = record.make_dataclass({
        {"protected", "str | None"},
        {"privileged", "Any | None"},
        {"unprivileged", "Any | None"},
        {"positive_outcome_label", "Any"},
        {"negative_outcome_label", "Any"},
    });
    // the generated signature line first, as a dataclass's own text has it
    params.attr("__doc__") = nb::str(params.attr("__doc__")) + nb::str(BIAS_PARAMS_DOC);
    // The handle in the header repeats this module and class name, so a rename has to be made in
    // both places.
    bias::bias_params_class.define(m, params);
}

}  // namespace

ZQ_MODULE(init_core_biasparams, "zorq_quorvel.core.biasparams") { def_bias_params(m); }

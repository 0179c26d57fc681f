// zorq_quorvel.core.measures.measures as C++: the built-in correlation
// measures and the registry users extend.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::measures {

inline constexpr PackageModule measures_package{"zorq_quorvel.core.measures"};
inline constexpr PackageModule correlation_measures_module{"zorq_quorvel.core.measures.measures"};
inline ModuleObject pearsons_measure{correlation_measures_module, "pearsons"};
inline ModuleObject spearmans_measure{correlation_measures_module, "spearmans"};
inline ModuleObject cramersv_measure{correlation_measures_module, "cramersv"};
inline ModuleObject rankbiserial_measure{correlation_measures_module, "rankbiserial"};
inline ModuleObject pointbiserial_measure{correlation_measures_module, "pointbiserial"};
inline ModuleObject epsilonsquare_measure{correlation_measures_module, "epsilonSquare"};

// Cramér's V of a contingency table (anything numpy.asarray reads as a 2-D
// array of counts), without bias correction: cramersv's last step.
nb::object association(nb::handle contingency_table);

// The measure registries (CORRELATION_MEASURES here, DRIFT_MEASURES and
// CONCEPT_DRIFT_MEASURES in the drift measures) are read at each call.
inline constexpr const char *kMeasureRegistry =
    "the measure registries are module attributes users extend and tests replace";

// Values as the correlation measures take them: numbers unchanged; text
// labels ("benign"/"malignant") as one integer code per label, a series
// keeping its index and name, so a measure computes on numbers and a binary
// target reads as 0/1.
inline nb::object label_codes(nb::handle values) {
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return nb::borrow(values);
    nb::object codes = getitem(imp("pandas.factorize")(values), 0);
    if (!zq::isinstance(values, imp("pandas.Series"))) return codes;
    return kw_call(imp("pandas.Series"), {codes}, {{"index", values.attr("index")}, {"name", values.attr("name")}});
}

}  // namespace zq::measures

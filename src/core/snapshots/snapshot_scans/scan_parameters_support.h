// A scan's parameter declared once: its name, the annotation its scan
// class's execute gives it and its default (its help() line is in
// core/snapshots/scan_documentation_support.cpp). The Snapshot
// method's signature, the keywords the method hands to the scan class, the
// class's execute signature, its get_scan_parameters and the documentation
// all read the declaration.
//
// A scan lists its declarations in the order its signatures take them
// (`ScanParameters`); where the Snapshot method and execute take the same
// parameters they read the same list, so the two cannot drift apart, and a
// difference between them is a second declaration or a second list.
#pragma once

#include "core/issues/issues.h"
#include "host/host.h"

#include <cstddef>

namespace zq::snapshot_scans {

// The default a scan parameter shows in both signatures. Required: no
// default in execute (the configuration or get_scan_parameters gives it).
enum class ScanDefault { None, True, False, IssueLimit, Integer, Real, Text, Required };

struct ScanParameter {
    const char *name;
    const char *annotation;  // as execute annotates it; nullptr: not annotated
    ScanDefault default_value;
    long integer = 0;   // the default of an Integer parameter
    double real = 0;    // the default of a Real parameter
    const char *text = nullptr;  // the default of a Text parameter
    bool annotated_in_method = false;  // the Snapshot method shows its annotation too
};

// A declaration whose Snapshot method shows the annotation (name: float = 0.9).
constexpr ScanParameter annotated_in_method(ScanParameter parameter) {
    parameter.annotated_in_method = true;
    return parameter;
}

// A scan's declarations in signature order.
template <std::size_t N>
using ScanParameters = const ScanParameter *const[N];

// The default as an object; IssueLimit is DEFAULT_ISSUE_LIMIT.
// (Required gives an invalid object: the signature shows no default.)
inline nb::object default_of(const ScanParameter &parameter, [[maybe_unused]] nb::handle module) {
    switch (parameter.default_value) {
        case ScanDefault::True: return nb::bool_(true);
        case ScanDefault::False: return nb::bool_(false);
        case ScanDefault::IssueLimit: return issues::default_issue_limit.get();
        case ScanDefault::Integer: return nb::int_(parameter.integer);
        case ScanDefault::Real: return nb::float_(parameter.real);
        case ScanDefault::Text: return nb::str(parameter.text);
        case ScanDefault::Required: return nb::object();
        case ScanDefault::None: break;
    }
    return nb::none();
}

// How a Snapshot method shows its parameters: as declared (name=default,
// or name: annotation = default where the declaration says so), or every
// one with execute's annotation.
enum class MethodForm { Declared, Annotated };

// The Snapshot method's form: name=default, or name: annotation = default.
inline Sig &method_parameter(Sig &sig, const ScanParameter &parameter, nb::handle module,
                             MethodForm form = MethodForm::Declared) {
    nb::object value = default_of(parameter, module);
    bool annotated = form == MethodForm::Annotated || parameter.annotated_in_method;
    if (annotated && parameter.annotation != nullptr)
        return sig.add(parameter.name, Kind::PosOrKw, std::move(value), annotation(parameter.annotation));
    return sig.add(parameter.name, Kind::PosOrKw, std::move(value), nb::object());
}

// The scan class's execute form: keyword-only, annotated, name=default.
inline Sig &execute_parameter(Sig &sig, const ScanParameter &parameter, nb::handle module) {
    nb::object ann = parameter.annotation != nullptr ? annotation(parameter.annotation) : nb::object();
    return sig.add(parameter.name, Kind::KwOnly, default_of(parameter, module), std::move(ann));
}

template <std::size_t N>
Sig &method_parameters(Sig &sig, ScanParameters<N> &parameters, nb::handle module,
                       MethodForm form = MethodForm::Declared) {
    for (const ScanParameter *parameter : parameters) method_parameter(sig, *parameter, module, form);
    return sig;
}

template <std::size_t N>
Sig &execute_parameters(Sig &sig, ScanParameters<N> &parameters, nb::handle module) {
    for (const ScanParameter *parameter : parameters) execute_parameter(sig, *parameter, module);
    return sig;
}

// get_scan_parameters' entry of a parameter whose default is its declared one.
inline void add_default(nb::dict &parameters, const ScanParameter &parameter, nb::handle module = nb::handle()) {
    parameters[parameter.name] = default_of(parameter, module);
}

// The parameters several scans declare alike: each scan's header lists the
// ones it takes, beside those of its own.
namespace shared_parameters {
// each metric's or measure's (lower, upper) interval (help() says, scan by
// scan, what a metric without one gets)
inline constexpr ScanParameter metric_thresholds{"thresholds", "Optional[Dict[str, Tuple[float, float]]]",
                                                 ScanDefault::None};
inline constexpr ScanParameter lower_ignored{"ignore_lower_threshold", "bool", ScanDefault::True};
inline constexpr ScanParameter lower_tested{"ignore_lower_threshold", "bool", ScanDefault::False};
inline constexpr ScanParameter upper_ignored{"ignore_upper_threshold", "bool", ScanDefault::True};
inline constexpr ScanParameter upper_tested{"ignore_upper_threshold", "bool", ScanDefault::False};
inline constexpr ScanParameter metric_filter{"metric_filter", "Optional[List[str]]", ScanDefault::None};
inline constexpr ScanParameter positive_outcome_label{"positive_outcome_label", nullptr, ScanDefault::Integer, 1};
inline constexpr ScanParameter negative_outcome_label{"negative_outcome_label", nullptr, ScanDefault::Integer, 0};
inline constexpr ScanParameter issue_storage_limit{"issue_storage_limit", "int", ScanDefault::IssueLimit};
// the features a scan reads: a list (None: every feature) ...
inline constexpr ScanParameter feature_list{"features", "Optional[List[str]]", ScanDefault::None};
// ... which the per-feature metric scans' execute requires (the configuration
// or get_scan_parameters gives it)
inline constexpr ScanParameter feature_list_required{"features", "Optional[List[str]]", ScanDefault::Required};
// ... or any sequence of names (the data-quality scans)
inline constexpr ScanParameter feature_names{"features", "Optional[Sequence[str]]", ScanDefault::None};
// a seeded sample of at most this many rows of each dataset, only when asked
// (None: every row), for the scans computed from the aggregate primitives
inline constexpr ScanParameter sample_rows{"sample_rows", "Optional[int]", ScanDefault::None};
}  // namespace shared_parameters

// The parameters of the root-cause forms' segment search, beside those of
// the scan each form searches for.
namespace root_cause_parameters {
inline constexpr ScanParameter minimum_segment_size{"minimum_segment_size", nullptr, ScanDefault::None};
inline constexpr ScanParameter encoders{"encoders", nullptr, ScanDefault::None};
inline constexpr ScanParameter find_most_granular{"find_most_granular", nullptr, ScanDefault::False};
inline constexpr ScanParameter rca_search_features{"rca_search_features", nullptr, ScanDefault::None};
inline constexpr ScanParameter positive_outcome_class{"positive_outcome_class", nullptr, ScanDefault::Integer, 1};
inline constexpr ScanParameter negative_outcome_class{"negative_outcome_class", nullptr, ScanDefault::Integer, 0};
}  // namespace root_cause_parameters

}  // namespace zq::snapshot_scans

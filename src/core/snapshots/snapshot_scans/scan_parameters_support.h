// A scan's parameter declared once: its name, the annotation its scan
// class's execute gives it, its default and its help() line. The Snapshot
// method's signature, the keywords the method hands to the scan class, the
// class's execute signature and the documentation all read the declaration.
#pragma once

#include "core/issues/issues.h"
#include "host/host.h"

namespace zq::snapshot_scans {

// The default a scan parameter shows in both signatures.
enum class ScanDefault { None, True, False, IssueLimit, Integer };

struct ScanParameter {
    const char *name;
    const char *annotation;  // as execute annotates it
    ScanDefault default_value;
    const char *help;   // its help() line for the scans that declare it; nullptr: the shared line
    long integer = 0;   // the default of an Integer parameter
};

// The default as an object; IssueLimit is DEFAULT_ISSUE_LIMIT.
inline nb::object default_of(const ScanParameter &parameter, [[maybe_unused]] nb::handle module) {
    switch (parameter.default_value) {
        case ScanDefault::True: return nb::bool_(true);
        case ScanDefault::False: return nb::bool_(false);
        case ScanDefault::IssueLimit: return issues::default_issue_limit.get();
        case ScanDefault::Integer: return nb::int_(parameter.integer);
        case ScanDefault::None: break;
    }
    return nb::none();
}

// The Snapshot method's form: name=default.
inline Sig &method_parameter(Sig &sig, const ScanParameter &parameter, nb::handle module) {
    return sig.a(parameter.name, default_of(parameter, module));
}

// The scan class's execute form: keyword-only, annotated, name=default.
inline Sig &execute_parameter(Sig &sig, const ScanParameter &parameter, nb::handle module) {
    return sig.kwt(parameter.name, parameter.annotation, default_of(parameter, module));
}

}  // namespace zq::snapshot_scans

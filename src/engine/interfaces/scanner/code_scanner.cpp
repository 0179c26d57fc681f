// Module zorq_quorvel.engine.interfaces.scanner.code_scanner: the interface of
// a code scanner, which executes a user's source text and returns its result.
#include "engine/interfaces/scanner/code_scanner.h"
#include "engine/interfaces/scanner/scan_results.h"
#include "host/host.h"

using namespace zq;

namespace {

// The body of an abstract member: it declares the signature only.
void declared_only(nb::handle, nb::handle) {}

void def_scan_code(ClassNs &ns, nb::handle result_class) {
    nb::object scan_code = ns.function(
        "scan_code", Sig().self().a("code_str").ann(imp("builtins.str")).returns(result_class), &declared_only,
        "Execute the source text of a user's file and return the result of the scan.");
    ns.ns["scan_code"] = imp("abc.abstractmethod")(scan_code);
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_scanner_code_scanner, "zorq_quorvel.engine.interfaces.scanner.code_scanner") {
    nb::object result_class = scanner::scan_result_class.get();
    m.attr("AbstractCodeScannerResult") = result_class;
    m.attr("ABC") = imp("abc.ABC");
    m.attr("abstractmethod") = imp("abc.abstractmethod");
    ClassNs ns(m, "AbstractCodeScanner");
    def_scan_code(ns, result_class);
    scanner::code_scanner_interface_class.define(m, ns.make_abc(nb::make_tuple(imp("abc.ABC"))));
}

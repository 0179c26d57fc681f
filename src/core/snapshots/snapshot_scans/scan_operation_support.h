// The name a scan's checks give the operation in their messages: the
// Snapshot method that started the scan, or "<scan class>.scan" when the
// scan class was called directly. Both roads pass AbstractSnapshotScan.scan,
// which makes the checks every scan shares once, before the scan is recorded.
#pragma once

#include "core/datasets/dataset_arguments_support.h"
#include "host/host.h"
#include "host/unused_keywords.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zq::snapshot_scans {

// The Snapshot method whose scan is about to start on this thread.
inline thread_local std::string starting_operation;

// Names the Snapshot method for the one scan it starts; the name is taken
// by that scan's start, and dropped when the method returns without one.
struct OperationName {
    explicit OperationName(const char *operation) { starting_operation = operation; }
    ~OperationName() { starting_operation.clear(); }
    OperationName(const OperationName &) = delete;
    OperationName &operator=(const OperationName &) = delete;
};

// The operation a starting scan of `scan_class` runs under; a scan started
// inside it is named after its own class.
inline std::string take_operation_name(nb::handle scan_class) {
    std::string operation;
    operation.swap(starting_operation);
    if (operation.empty()) operation = nb::cast<std::string>(nb::str(scan_class.attr("__name__"))) + ".scan";
    return operation;
}

// A snapshot read back from the store (get_by_id, get_by_name, get_all)
// holds its records, not its data: a scan of it is refused saying so, and
// how to give it its datasets, before anything reads them.
inline void require_snapshot_dataset(nb::handle snapshot, const std::string &operation) {
    if (!nb::getattr(snapshot, "dataset", nb::none()).is_none()) return;
    raise_value_error(operation + "(): the snapshot " + zq::repr(nb::getattr(snapshot, "name", nb::none())) +
                      " holds no dataset. A snapshot read back from the store (snapshots.get_by_id, get_by_name, "
                      "get_all) keeps its name, stage and scans, not its data: attach the dataset first "
                      "(snapshot.dataset = <dataset>, and snapshot.comparison_dataset = <dataset> for the scans "
                      "that compare two datasets), or scan the snapshot that snapshots.create(...) returned.");
}

// The feature check of `scan` made by a scan class's execute too, for a
// caller who runs execute directly: feature names of no column of the
// snapshot's dataset are refused, named after "<scan class>.execute".
inline void require_execute_features(nb::handle scan_class, nb::handle snapshot, nb::handle features) {
    std::string operation = nb::cast<std::string>(nb::str(scan_class.attr("__name__"))) + ".execute";
    datasets::require_known_features(nb::getattr(snapshot, "dataset", nb::none()), features, operation.c_str(),
                                     "features");
}

// "<scan class>.scan" while that scan calls execute on this thread, so that
// execute's keyword warning names the road the caller took.
inline thread_local std::string scanning_road;

struct ScanRoad {
    explicit ScanRoad(nb::handle scan_class) { scanning_road = zq::str(scan_class.attr("__name__")) + ".scan"; }
    ~ScanRoad() { scanning_road.clear(); }
    ScanRoad(const ScanRoad &) = delete;
    ScanRoad &operator=(const ScanRoad &) = delete;
};

// What a scan's execute does with keywords beyond its own.
enum class FurtherKeywords {
    Ignored,   // dropped: one the caller typed is named in a warning
    PassedOn,  // handed to the measures, whose keywords the scan itself checks
};

// What an execute of ours runs when called as cls.execute(*args, **kwargs).
using ExecuteBody = std::function<nb::object(nb::handle cls, nb::tuple args, nb::dict kwargs)>;

// The executes our scan classes hold in their namespaces (the classmethod
// objects), each with its body, so that a scan runs ours in C++; kept for the
// process, as the classes are.
inline std::vector<std::pair<nb::object, ExecuteBody>> &own_executes() {
    static auto *held = new std::vector<std::pair<nb::object, ExecuteBody>>();  // never destroyed
    return *held;
}

// The classmethod to place as a scan class's execute, its body kept as ours.
inline nb::object own_execute(nb::object function, ExecuteBody body) {
    nb::object method = imp("builtins.classmethod")(function);
    own_executes().emplace_back(method, std::move(body));
    return method;
}

// scan_class.execute(**kwargs): the body of our own execute, called in C++,
// unless the class (a user's subclass) overrides execute, which is then
// called.
inline nb::object call_execute(nb::handle scan_class, nb::dict kwargs) {
    if (PyType_Check(scan_class.ptr())) {
        static PyObject *name = PyUnicode_InternFromString("execute");
        PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(scan_class.ptr()), name);
        for (const auto &[method, body] : own_executes())
            if (method.ptr() == found) return body(scan_class, nb::tuple(), kwargs);
    }
    return call_kw(scan_class.attr("execute"), nb::tuple(), kwargs);
}

// classmethod(configured): the class's execute, wrapped by the configuration
// decorator, behind a wrapper that names in one warning the further keywords
// of the call that nothing reads (both roads pass it: `scan` calls execute).
// Its signature is execute's own (inspect follows __wrapped__); `also_read`
// names the keywords execute reads from its further keywords.
inline nb::object keyword_checked_execute(nb::handle configured, nb::handle body, FurtherKeywords further,
                                          std::initializer_list<const char *> also_read = {}) {
    nb::object wrapped = nb::borrow(configured);
    auto call_configured = [wrapped](nb::handle cls, nb::tuple args, nb::dict kwargs) {
        nb::list call;
        call.append(cls);
        for (nb::handle argument : args) call.append(argument);
        return call_kw(wrapped, nb::tuple(call), kwargs);
    };
    if (further == FurtherKeywords::PassedOn) return own_execute(wrapped, call_configured);
    nb::set known;
    add_keyword_parameters(body, 1, known);
    for (const char *name : also_read) known.add(nb::str(name));
    ExecuteBody checked_body = [call_configured, known](nb::handle cls, nb::tuple args, nb::dict kwargs) {
        std::string road;
        road.swap(scanning_road);
        if (road.empty()) road = zq::str(cls.attr("__name__")) + ".execute";
        warn_unused_keywords(road, kwargs, known);
        return call_configured(cls, args, kwargs);
    };
    nb::object checked = fn(nb::handle(), "execute", Sig().pos("cls").star("args").stars("kwargs"),
                            [checked_body](nb::handle cls, nb::tuple args, nb::dict kwargs) {
                                return checked_body(cls, args, kwargs);
                            });
    wraps(checked, configured);
    return own_execute(checked, checked_body);
}

}  // namespace zq::snapshot_scans

// Module zorq_quorvel.engine.interfaces.scanner.scan_results: the interface of
// a scan result, through which every engine component reads the data states
// and model states of a code scan. Annotations stay text: the data-state
// model is named, never imported, here.
#include "engine/interfaces/scanner/scan_results.h"
#include "host/class_hooks.h"
#include "host/host.h"

using namespace zq;

namespace {

// Union of the accumulator with the lowest common ancestors of `training`
// and each state of `validation`, when the validation list is non-empty and
// the training state present (a state of length 0 counts as absent).
nb::object add_common_ancestors(nb::object accumulator, nb::handle validation, nb::handle training) {
    // None is not truthy either, so a missing dataset or label set returns here, before the
    // attribute lookup and the loop that would fail on it.
    if (!truthy(validation) || !truthy(training)) return accumulator;
    nb::object lowest_common = training.attr("get_lowest_common_ancestor_states");
    for (nb::handle comparison : validation) {
        // The argument is passed by keyword, so a training state's method must keep the parameter
        // name comparison_state.
        nb::object ancestors = kw_call(lowest_common, {}, {{"comparison_state", comparison}});
        // The accumulator is a Python set, so the method has to return a set too; a list would
        // raise TypeError. Starting from {A}, two validation states that yield {B} and {A, C}
        // leave {A, B, C}.
        accumulator = accumulator | ancestors;
    }
    return accumulator;
}

// The lowest common ancestors of every model's training and validation data
// and of its training and validation labels; computed on every access.
nb::object training_validation_common_ancestors(nb::handle self) {
    // A new set for each access: a scan without models gives an empty set, not None, and a caller
    // that changes the result does not affect later reads.
    nb::object accumulator = nb::set();
    // In this class get_models is abstract with an empty body, so a subclass has to supply one
    // that returns an iterable.
    nb::object models = replaceable(self, "get_models", kSubclassHook)();
    for (nb::handle model : models) {
        // Validation comes first because it is the side that is looped over, while training is a
        // single state. One training dataset with two validation datasets makes two lookups.
        accumulator = add_common_ancestors(accumulator, model.attr("validation_dataset"),
                                           model.attr("training_dataset"));
        // Labels are compared with labels only, never with datasets. Both calls feed the same set,
        // so an ancestor found by both appears once.
        accumulator = add_common_ancestors(accumulator, model.attr("validation_labels"),
                                           model.attr("training_labels"));
    }
    return accumulator;
}

// Places `function` in the class namespace as an abstract method.
void abstract_member(ClassNs &ns, const char *name, nb::object function) {
    // The entry must be in the namespace before make_abc runs, since Python's ABCMeta collects the
    // abstract names when the class is created.
    ns.ns[name] = imp("abc.abstractmethod")(function);
}

// Lookups that start from a variable name. The lambdas take one handle per signature entry, self
// included, so a parameter added to a signature needs one in its lambda too.
void def_state_lookups(ClassNs &ns) {
    nb::object text = nb::str("str");
    // The None default makes the line number optional, and an override has to treat None as a
    // request for the last known state, not as a line.
    abstract_member(ns, "get_model_state",
                    ns.function("get_model_state",
                                Sig().self().a("name").ann(text).a("line_number", nb::none())
                                    .ann(nb::str("int | None")).returns(nb::str("ModelState | None")),
                                [](nb::handle, nb::handle, nb::handle) {},
                                "Return the model state of the variable `name` at `line_number`, or its last "
                                "known state when no line number is given; None when there is none."));
    abstract_member(ns, "get_dataframe_state",
                    ns.function("get_dataframe_state",
                                Sig().self().a("name").ann(text).a("line_number", nb::none())
                                    .ann(nb::str("int | None")).returns(nb::str("AbstractDataState | None")),
                                [](nb::handle, nb::handle, nb::handle) {},
                                "Return the data state of the variable `name` at `line_number`, or its last "
                                "known state when no line number is given; None when there is none."));
    // Returns names rather than states: a variable with three stored states counts once here,
    // while get_dataframes returns all three.
    abstract_member(ns, "list_dataframes",
                    ns.function("list_dataframes", Sig().self().returns(nb::str("list[str]")), [](nb::handle) {},
                                "Return the variable names of all stored data states, each once."));
    abstract_member(ns, "list_models",
                    ns.function("list_models", Sig().self().returns(nb::str("list[str]")), [](nb::handle) {},
                                "Return the variable names of all stored models, each once."));
}

// Lookups that start from the captured object instead of a name, so they need no line number. As
// above, a miss is answered with None, not with an exception.
void def_identity_lookups(ClassNs &ns) {
    abstract_member(ns, "get_dataframe_state_by_object_id",
                    ns.function("get_dataframe_state_by_object_id",
                                Sig().self().a("object_id").ann(nb::str("int"))
                                    .returns(nb::str("AbstractDataState | None")),
                                [](nb::handle, nb::handle) {},
                                "Return the data state whose captured object has this identity; None when "
                                "there is none."));
    abstract_member(ns, "get_model_state_by_object_id",
                    ns.function("get_model_state_by_object_id",
                                Sig().self().a("object_id").ann(nb::str("int")).returns(nb::str("ModelState | None")),
                                [](nb::handle, nb::handle) {},
                                "Return the model state whose captured model has this identity; None when "
                                "there is none."));
}

// Whole-scan listings. The common-ancestor property below depends on get_models, so what an
// override returns there also decides that property's result.
void def_listings(ClassNs &ns) {
    abstract_member(ns, "get_models",
                    ns.function("get_models", Sig().self().returns(nb::str("list[ModelState]")), [](nb::handle) {},
                                "Return all stored model states."));
    abstract_member(ns, "get_dataframes",
                    ns.function("get_dataframes", Sig().self().returns(nb::str("list[AbstractDataState]")),
                                [](nb::handle) {}, "Return all stored data states."));
    // Called without arguments, this asks for "dot" text in "utf-8". The result is annotated as
    // str whatever the encoding, so an override should not return bytes.
    abstract_member(ns, "create_full_lineage_graph",
                    ns.function("create_full_lineage_graph",
                                Sig().self().a("format", nb::str("dot")).ann(nb::str("str"))
                                    .a("encoding", nb::str("utf-8")).ann(nb::str("str")).returns(nb::str("str")),
                                [](nb::handle, nb::handle, nb::handle) {},
                                "Return the lineage graph of the whole scan as text in the form that `format` "
                                "names (at least \"dot\" and \"json\")."));
}

void def_values(ClassNs &ns) {
    nb::object getter = ns.function("values", Sig().self().returns(nb::str("list[State]")), [](nb::handle) {});
    // property goes outermost because it reports the abstract mark of its getter; a subclass
    // therefore stays abstract until it defines values itself.
    ns.ns["values"] = imp("builtins.property")(imp("abc.abstractmethod")(getter));
}

// The one member with a working body: it carries no abstract mark, so subclasses inherit it and
// need only supply the get_models it reads.
void def_common_ancestors(ClassNs &ns) {
    nb::object getter = ns.function(
        "training_validation_common_ancestors", Sig().self().returns(nb::str("set[AbstractDataState]")),
        &training_validation_common_ancestors,
        "Return common ancestors of the training and validation datasets.\n\n"
        "Returns:\n    set[AbstractDataState]: the lowest common ancestors of every model's training and\n"
        "    validation datasets and of its training and validation labels.");
    // There is no setter, so assigning to this attribute on an instance raises AttributeError.
    ns.ns["training_validation_common_ancestors"] = imp("builtins.property")(getter);
}

}  // namespace

ZQ_MODULE(init_engine_interfaces_scanner_scan_results, "zorq_quorvel.engine.interfaces.scanner.scan_results") {
    m.attr("ABC") = imp("abc.ABC");
    m.attr("abstractmethod") = imp("abc.abstractmethod");
    ClassNs ns(m, "AbstractCodeScannerResult");
    // The five calls fill one shared namespace under different names, so their order does not
    // matter, but all of them must come before make_abc.
    def_values(ns);
    def_state_lookups(ns);
    def_identity_lookups(ns);
    def_listings(ns);
    def_common_ancestors(ns);
    // Defined through the header's ModuleObject, from which the code scanner interface gets this
    // class for the return annotation of scan_code.
    scanner::scan_result_class.define(m, ns.make_abc(nb::make_tuple(imp("abc.ABC"))));
}

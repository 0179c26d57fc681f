// Module zorq_quorvel.engine.implementations.scanner.ast_parser: the parser of
// one source file. It maps every source line to the statement that owns it,
// names the function that holds a line, and tells for a statement which names
// it reads, through which call each name flows, and which names receive the
// result. The tree is walked once per file so that each question the tracer
// asks while the file runs costs a dictionary access.
#include "engine/implementations/scanner/ast_parser.h"
#include "host/host.h"
#include "host/records.h"

using namespace zq;

namespace {


void init_parser(nb::handle self) {
    // indexing an unmapped line gives None (and stores it, as a defaultdict does)
    self.attr("line_mappings") = imp("collections.defaultdict")(imp("builtins.type")(nb::none()));
}

// Pre-order walk: a node is mapped before its children, children in source
// order, so the innermost and latest captured statement owns a line.
void parse_line_ranges(nb::handle self, nb::handle root) {
    nb::object captured = self.attr("NODE_TYPES_TO_CAPTURE");
    nb::object function_def = imp("astroid.nodes.FunctionDef");
    nb::object mappings = self.attr("line_mappings");
    std::vector<nb::object> stack{nb::borrow(root)};
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        nb::object lineno = node.attr("lineno");
        if (zq::isinstance(node, captured) && !lineno.is_none()) {
            nb::object range = node.attr("block_range")(lineno);
            long first = nb::cast<long>(getitem(range, 0)), last = nb::cast<long>(getitem(range, 1));
            for (long line = first; line <= last; ++line) mappings[nb::int_(line)] = node;
        }
        if (zq::isinstance(node, function_def)) mappings[lineno] = node;
        nb::list children = to_list(node.attr("get_children")());
        for (Py_ssize_t i = (Py_ssize_t)children.size() - 1; i >= 0; --i) stack.push_back(children[(size_t)i]);
    }
}

// The module tree of `source`, built without astroid's post-build steps: those
// (the transforms' predicates and the inference behind attribute assignments)
// infer the names of the script, which loads and parses whole libraries the
// script imports, while the parser only reads the tree's own nodes. The tree
// itself is the one astroid.parse builds. The builder is made without
// astroid's bootstrap, the model of the builtins module that inference
// looks names up in: the first builder of a process builds it by inspecting
// every built-in type (a quarter of a second, the largest part of a first
// scan's set-up), and building a tree from text never reads it. It is left
// to be built as usual by the first builder made by anyone else (astroid.parse
// and the import of a module during inference make one).
nb::object tree_builder() {
    nb::object builder_class = imp("astroid.builder.AstroidBuilder");
    nb::object manager = imp("astroid.manager.AstroidManager")();
    if (truthy(imp("astroid.raw_building.InspectBuilder").attr("bootstrapped")))
        return kw_call(builder_class, {manager}, {{"apply_transforms", nb::bool_(false)}});
    nb::object builder = builder_class.attr("__new__")(builder_class);
    imp("astroid.raw_building.InspectBuilder").attr("__init__")(builder, manager);
    builder.attr("_apply_transforms") = nb::bool_(false);
    return builder;
}

nb::object build_module(nb::handle source) {
    nb::object text = imp("textwrap.dedent")(source);
    nb::object builder = tree_builder();
    nb::object built = builder.attr("_data_build")(text, nb::str(""), nb::none());
    nb::object module = getitem(built, 0);
    module.attr("file_bytes") = text.attr("encode")("utf-8");
    module.attr("file_encoding") = "utf-8";
    return module;
}

// The parses of the texts parsed last, by text: the module tree and a copy
// of the line mappings its walk made. An editor scans the same pipeline
// again and again, and a scan parses the script and every user file it runs
// (a 20-line script's tree takes about 10 ms), so a parser given a text parsed
// before takes the tree and a fresh copy of the mappings. Trees are shared
// between the parsers of one text; nothing the scanner does changes a tree
// (split_tuple_return makes new statements beside it). Only a fresh parser
// of this class with its own node types takes from the cache: a subclass or
// a parser that parsed before walks the text itself. At most `kept_parses`
// texts are kept, the oldest dropped first. Never freed: the interpreter may
// end before static objects do.
constexpr Py_ssize_t kept_parses = 64;

nb::dict &parsed_sources() {
    static auto *parsed = new nb::dict();
    return *parsed;
}

bool takes_cached_parse(nb::handle self, nb::handle source) {
    nb::handle parser_class = scan_store::ast_parser_class.get();
    if (!PyUnicode_CheckExact(source.ptr()) || (PyObject *)Py_TYPE(self.ptr()) != parser_class.ptr()) return false;
    if (!self.attr("NODE_TYPES_TO_CAPTURE").is(parser_class.attr("NODE_TYPES_TO_CAPTURE"))) return false;
    nb::object mappings = self.attr("line_mappings");
    return PyDict_Check(mappings.ptr()) && PyDict_GET_SIZE(mappings.ptr()) == 0;
}

// The statement answers of the trees kept above, by tree and node: what
// parse_node_info gives for a node depends on the node alone, and its
// astroid rendering of each name takes a tenth of a millisecond or more, so a
// statement of a text scanned again is not analysed again. Dropped with the
// tree's parse. Never freed, as the parses are not.
nb::dict &statement_infos() {
    static auto *infos = new nb::dict();
    return *infos;
}

void parse_source(nb::handle self, nb::handle source) {
    bool cached = takes_cached_parse(self, source);
    if (cached) {
        PyObject *known = PyDict_GetItemWithError(parsed_sources().ptr(), source.ptr());
        if (!known && PyErr_Occurred()) throw nb::python_error();
        if (known) {
            nb::tuple parse = nb::borrow<nb::tuple>(known);
            self.attr("base_module") = parse[0];
            self.attr("line_mappings").attr("update")(parse[1]);
            return;
        }
    }
    nb::object module = build_module(source);
    self.attr("base_module") = module;
    parse_line_ranges(self, module);
    if (!cached) return;
    nb::dict &parsed = parsed_sources();
    while (PyDict_GET_SIZE(parsed.ptr()) >= kept_parses) {
        Py_ssize_t position = 0;
        PyObject *oldest, *value;
        if (!PyDict_Next(parsed.ptr(), &position, &oldest, &value)) break;
        nb::object key = nb::borrow(oldest);
        nb::object tree = nb::borrow(PyTuple_GET_ITEM(value, 0));
        if (PyDict_DelItem(parsed.ptr(), key.ptr()) < 0) throw nb::python_error();
        int known = PyDict_Contains(statement_infos().ptr(), tree.ptr());
        if (known < 0 || (known && PyDict_DelItem(statement_infos().ptr(), tree.ptr()) < 0)) throw nb::python_error();
    }
    nb::object mappings = self.attr("line_mappings");
    parsed[source] = nb::make_tuple(module, checked(PyDict_Copy(mappings.ptr())));
    statement_infos()[module] = nb::dict();
}

nb::object get_func_name(nb::handle self, nb::handle lineno) {
    nb::object node = self.attr("line_mappings").attr("get")(lineno);
    if (node.is_none()) return nb::str("main");
    nb::object function_def = imp("astroid.nodes.FunctionDef");
    if (zq::isinstance(node, function_def)) return node.attr("repr_name")();
    for (nb::handle ancestor : node.attr("node_ancestors")())
        if (zq::isinstance(ancestor, function_def)) return ancestor.attr("repr_name")();
    return nb::str("main");
}

nb::object format_func_name(nb::handle node) {
    nb::str text = nb::borrow<nb::str>(node.attr("as_string")());
    std::string rendered = nb::cast<std::string>(text);
    size_t bracket = rendered.find('(');
    if (bracket == std::string::npos) return text;
    return nb::str(rendered.substr(0, bracket).c_str());
}

// The display name of an assignment target: astroid's repr_name, with the
// empty text for a nested tuple or list target (whose proxied class name
// astroid would give).
nb::object target_name(nb::handle target) {
    if (zq::isinstance(target, nb::make_tuple(imp("astroid.nodes.Tuple"), imp("astroid.nodes.List")))) return nb::str("");
    return target.attr("repr_name")();
}

nb::object new_parent_info() { return imp("collections.defaultdict")(imp("builtins.set")); }

nb::list name_nodes(nb::handle node) {
    if (node.is_none()) return nb::list();
    return to_list(node.attr("_get_name_nodes")());
}

nb::tuple parse_assign(nb::handle node) {
    nb::list assign_names;
    nb::object parent_info = new_parent_info();
    nb::object tuple_class = imp("astroid.nodes.Tuple");
    nb::object chain_types = nb::make_tuple(imp("astroid.nodes.Call"), imp("astroid.nodes.Attribute"), imp("astroid.nodes.Expr"),
                                            imp("astroid.nodes.Subscript"), imp("astroid.nodes.Slice"));
    for (nb::handle target : node.attr("targets")) {
        if (zq::isinstance(target, tuple_class)) {
            for (nb::handle element : target.attr("elts")) assign_names.append(target_name(element));
        } else {
            assign_names.append(target_name(target));
        }
    }
    for (nb::handle name : name_nodes(node.attr("value"))) {
        nb::object top = nb::borrow(name);
        for (nb::object up = top.attr("parent"); !up.is(node) && zq::isinstance(up, chain_types); up = top.attr("parent"))
            top = up;
        parent_info[name.attr("name")].attr("add")(format_func_name(top));
    }
    return nb::make_tuple(parent_info, assign_names);
}

nb::tuple parse_call(nb::handle node) {
    nb::list assign_names;
    nb::object parent_info = new_parent_info();
    nb::list names = name_nodes(node);
    if (names.size() > 0) assign_names.append(names[0].attr("repr_name")());
    nb::object function_name = format_func_name(node);
    for (nb::handle name : names) parent_info[name.attr("name")].attr("add")(function_name);
    return nb::make_tuple(parent_info, assign_names);
}

// Every name read in `reads` flows through the function named by `through`.
nb::tuple anonymous_result(nb::handle reads, nb::handle through) {
    nb::list assign_names;
    assign_names.append("anon_return");
    nb::object parent_info = new_parent_info();
    if (reads.is_none()) return nb::make_tuple(parent_info, assign_names);
    nb::object function_name = format_func_name(through);
    for (nb::handle name : name_nodes(reads)) parent_info[name.attr("name")].attr("add")(function_name);
    return nb::make_tuple(parent_info, assign_names);
}

nb::tuple parse_return(nb::handle node) {
    nb::object value = node.attr("value");
    return anonymous_result(value, value);
}

nb::tuple parse_anon_node(nb::handle node) { return anonymous_result(node, node); }

nb::object parse_node_info(nb::handle, nb::handle node) {
    if (zq::isinstance(node, imp("astroid.nodes.Assign"))) return parse_assign(node);
    if (zq::isinstance(node, imp("astroid.nodes.Call"))) return parse_call(node);
    if (zq::isinstance(node, imp("astroid.nodes.Return"))) return parse_return(node);
    return parse_anon_node(node);
}

// A statement answer of its own for each caller: the parents' sets and the
// names are the caller's to change.
nb::object copy_of_info(nb::handle info) {
    nb::object parents = getitem(info, 0), names = getitem(info, 1);
    nb::object copied = new_parent_info();
    Py_ssize_t position = 0;
    PyObject *name, *functions;
    while (PyDict_Next(parents.ptr(), &position, &name, &functions))
        if (PyDict_SetItem(copied.ptr(), name, checked(PySet_New(functions)).ptr()) < 0)
            throw nb::python_error();
    return nb::make_tuple(copied, checked(PySequence_List(names.ptr())));
}

bool is_tuple_return(nb::handle node) {
    if (!zq::isinstance(node, imp("astroid.nodes.Assign"))) return false;
    nb::object tuple_class = imp("astroid.nodes.Tuple");
    nb::object target = getitem(node.attr("targets"), 0), value = node.attr("value");
    if (!zq::isinstance(target, tuple_class) || !zq::isinstance(value, tuple_class)) return false;
    return py_len(target.attr("elts")) == py_len(value.attr("elts"));
}

bool is_list_comprehension(nb::handle node) {
    if (!zq::isinstance(node, imp("astroid.nodes.Assign"))) return false;
    nb::object kinds = nb::make_tuple(imp("astroid.nodes.ListComp"), imp("astroid.nodes.GeneratorExp"), imp("astroid.nodes.SetComp"),
                                      imp("astroid.nodes.DictComp"), imp("astroid.nodes.Lambda"));
    return zq::isinstance(node.attr("value"), kinds);
}

nb::object split_tuple_return(nb::handle node) {
    nb::object queue = imp("collections.deque")();
    nb::object tuple_class = imp("astroid.nodes.Tuple");
    nb::object target = getitem(node.attr("targets"), 0), value = node.attr("value");
    if (!zq::isinstance(target, tuple_class) || !zq::isinstance(value, tuple_class)) return queue;
    nb::list targets = to_list(target.attr("elts")), values = to_list(value.attr("elts"));
    for (size_t i = 0; i < targets.size(); ++i) {
        nb::object element = targets[i], assigned = values[i];
        nb::object single = kw_call(imp("astroid.nodes.Assign"),
                                    {element.attr("lineno"), element.attr("col_offset"), node.attr("parent")},
                                    {{"end_lineno", assigned.attr("end_lineno")},
                                     {"end_col_offset", assigned.attr("end_col_offset")}});
        nb::list single_target;
        single_target.append(element);
        single.attr("targets") = single_target;
        single.attr("value") = assigned;
        queue.attr("append")(single);
    }
    return queue;
}

void def_parsing(ClassNs &ns) {
    ns.attr("NODE_TYPES_TO_CAPTURE", nb::make_tuple(imp("astroid.nodes.Expr"), imp("astroid.nodes.Assign"), imp("astroid.nodes.Return"),
                                                    imp("astroid.nodes.For"), imp("astroid.nodes.If")));
    ns.method("__init__", Sig().self(), &init_parser);
    ns.method("parse_source", Sig().self().at("source_str", "str").returns(nb::none()), &parse_source);
    ns.method("_parse_line_ranges", Sig().self().a("node").returns(nb::none()), &parse_line_ranges);
    ns.method("get_func_name", Sig().self().at("lineno", "int").returns("str"), &get_func_name);
}

void def_statement_analysis(ClassNs &ns) {
    ns.method("parse_node_info", Sig().self().a("node"), &parse_node_info);
    ns.method("_parse_assign", Sig().self().a("node"), [](nb::handle, nb::handle node) { return parse_assign(node); });
    ns.method("_parse_call", Sig().self().a("node"), [](nb::handle, nb::handle node) { return parse_call(node); });
    ns.method("_parse_return", Sig().self().a("node"), [](nb::handle, nb::handle node) { return parse_return(node); });
    ns.method("_parse_anon_node", Sig().self().a("node"),
              [](nb::handle, nb::handle node) { return parse_anon_node(node); });
    ns.staticmethod("format_func_name", Sig().a("node").returns("str"), &format_func_name);
    ns.method("_is_tuple_return", Sig().self().a("node").returns("bool"),
              [](nb::handle, nb::handle node) { return is_tuple_return(node); });
    ns.method("_is_list_comprehension", Sig().self().a("node").returns("bool"),
              [](nb::handle, nb::handle node) { return is_list_comprehension(node); });
    ns.method("split_tuple_return", Sig().self().a("node"),
              [](nb::handle, nb::handle node) { return split_tuple_return(node); });
}

}  // namespace

nb::object zq::scan_store::format_func_name(nb::handle node) { return ::format_func_name(node); }

// What parser.parse_node_info(node) gives. A parser of this class over a
// kept tree takes the answer its tree holds for the node (a copy), made the
// first time any scan asked for it.
nb::object zq::scan_store::statement_info(nb::handle parser, nb::handle node) {
    if ((PyObject *)Py_TYPE(parser.ptr()) != ast_parser_class.get().ptr()) return parser.attr("parse_node_info")(node);
    nb::object tree = nb::getattr(parser, "base_module", nb::none());
    PyObject *infos = PyDict_GetItemWithError(statement_infos().ptr(), tree.ptr());
    if (!infos) {
        if (PyErr_Occurred()) throw nb::python_error();
        return parser.attr("parse_node_info")(node);
    }
    nb::object held = nb::borrow(infos);
    PyObject *known = PyDict_GetItemWithError(infos, node.ptr());
    if (!known && PyErr_Occurred()) throw nb::python_error();
    if (known) return copy_of_info(nb::borrow(known));
    nb::object info = parser.attr("parse_node_info")(node);
    if (!PyTuple_CheckExact(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) != 2 || !PyDict_Check(getitem(info, 0).ptr()))
        return info;
    nb::object kept = copy_of_info(info);
    if (PyDict_SetItem(infos, node.ptr(), kept.ptr()) < 0) throw nb::python_error();
    return info;
}

ZQ_MODULE(init_engine_implementations_scanner_ast_parser, "zorq_quorvel.engine.implementations.scanner.ast_parser") {
    warm_imports({"astroid.builder.AstroidBuilder", "astroid.manager.AstroidManager", "astroid.raw_building.InspectBuilder", "textwrap.dedent", "builtins.set", "builtins.type", "collections.defaultdict", "collections.deque",
                  "astroid.nodes.Assign", "astroid.nodes.Attribute", "astroid.nodes.Call", "astroid.nodes.DictComp",
                  "astroid.nodes.Expr", "astroid.nodes.For", "astroid.nodes.FunctionDef", "astroid.nodes.GeneratorExp",
                  "astroid.nodes.If", "astroid.nodes.Lambda", "astroid.nodes.List", "astroid.nodes.ListComp",
                  "astroid.nodes.Return", "astroid.nodes.SetComp", "astroid.nodes.Slice", "astroid.nodes.Subscript",
                  "astroid.nodes.Tuple"});
    ClassNs ns(m, "AstParser");
    def_parsing(ns);
    def_statement_analysis(ns);
    scan_store::ast_parser_class.define(m, ns.make());
}

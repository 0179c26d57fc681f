// Module zorq_quorvel.engine.test_pool.config_test_pool: loads every JSON
// file of the folder `config` beside this module once, validates its
// "tests" as test configurations and serves them by category.
//
// Files are read in sorted name order, so the order of each category's list
// does not depend on the file system. A load that fails stores nothing.
#include "engine/entities/test_config/entity_test.h"
#include "engine/test_pool/config_test_pool.h"
#include "host/host.h"

using namespace zq;

namespace {

nb::object category_enum() { return test_config::category_enum.get(); }

void init_pool(nb::handle self) {
    self.attr("_lookup_dict") = nb::dict();
    self.attr("_all_configs") = nb::list();
}

// The folder `config` beside the module's file, read at call time.
nb::object config_folder() {
    nb::object file = replaceable(test_pool::config_test_pool_module, "__file__", test_pool::kPoolFolder);
    return imp("pathlib.Path")(file).attr("parent").attr("joinpath")("config");
}

nb::object load_config([[maybe_unused]] nb::handle self, nb::handle config_path) {
    nb::object document = with_open(config_path, "r", [](nb::handle file) { return imp("json.load")(file); });
    nb::object tests = getitem(document, nb::str("tests"));
    nb::object entity = test_config::entity_test_class.get();
    nb::object adapter = imp("pydantic.TypeAdapter")(getitem(imp("typing.List"), entity));
    return adapter.attr("validate_python")(tests);
}

nb::object load_configs(nb::handle self) {
    nb::list configs;
    nb::object folder = config_folder();
    if (!truthy(folder.attr("is_dir")())) return configs;
    nb::object paths = imp("builtins.sorted")(folder.attr("glob")("*.json"));
    for (nb::handle path : paths) {
        if (!truthy(path.attr("is_file")())) continue;
        configs.extend(load_config(self, path));
    }
    return configs;
}

nb::object create_lookup_dict([[maybe_unused]] nb::handle self, nb::handle configs) {
    nb::dict lookup;
    for (nb::handle member : category_enum()) lookup[member] = nb::list();
    for (nb::handle config : configs) lookup[config.attr("category")].attr("append")(config);
    return lookup;
}

nb::object lookup_dict(nb::handle self) {
    nb::object stored = self.attr("_lookup_dict");
    if (truthy(stored)) return stored;
    nb::object grouped = create_lookup_dict(self, load_configs(self));
    self.attr("_lookup_dict") = grouped;
    return grouped;
}

// Distinct configurations, the first of each kind kept: two configurations
// are one when their JSON texts are equal (equal JSON implies equal alias,
// version and parameters).
nb::list distinct(nb::handle configs) {
    nb::list kept;
    nb::set seen;
    for (nb::handle config : configs) {
        nb::object text = config.attr("to_json")();
        if (py_contains(seen, text)) continue;
        seen.add(text);
        kept.append(config);
    }
    return kept;
}

nb::object list_all_configs(nb::handle self) {
    nb::object stored = self.attr("_all_configs");
    if (!truthy(stored)) {
        nb::object lookup = self.attr("lookup_dict");
        nb::list all;
        for (nb::handle member : category_enum()) all.extend(getitem(lookup, member));
        stored = all;
    }
    nb::list unique = distinct(stored);
    self.attr("_all_configs") = unique;
    return unique;
}

void def_access(ClassNs &ns) {
    ns.method("__init__", Sig().self(), &init_pool);
    ns.property("lookup_dict", "CategoryTestLookup", &lookup_dict);
    ns.property("list_all_configs", "List[EntityTest]", &list_all_configs);
}

void def_loading(ClassNs &ns) {
    ns.method("_create_lookup_dict", Sig().self().a("configs").returns("CategoryTestLookup"), &create_lookup_dict);
    ns.method("_load_configs", Sig().self().returns("List[EntityTest]"), &load_configs);
    ns.method("_load_config", Sig().self().at("config_path", "Union[str, Path]").returns("List[EntityTest]"),
              &load_config);
}

}  // namespace

ZQ_MODULE(init_engine_test_pool_config_test_pool, "zorq_quorvel.engine.test_pool.config_test_pool") {
    nb::object entity_test = test_config::entity_test_class.get();
    nb::object category = test_config::category_enum.get();
    m.attr("EntityTest") = entity_test;
    m.attr("Category") = category;
    m.attr("CategoryTestLookup") =
        getitem(imp("typing.Dict"), nb::make_tuple(category, getitem(imp("typing.List"), entity_test)));
    ClassNs ns(m, "ConfigTestPool", "Class for loading and maintaining all EntityTests.");
    def_access(ns);
    def_loading(ns);
    test_pool::config_test_pool_class.define(m, ns.make());
}

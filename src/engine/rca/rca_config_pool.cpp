// Module zorq_quorvel.engine.rca.rca_config_pool: the root-cause plans per
// test name, read and validated once from a folder of JSON files or from one
// JSON text.
#include "engine/entities/rca_config/rca_config.h"
#include "engine/rca/rca_config_pool.h"
#include "host/host.h"

using namespace zq;

namespace {

// The folder `config` beside this module's file.
nb::object default_folder(nb::handle module) {
    // Depends on the module having __file__ set, and is resolved only when a pool is created
    // without a source.
    return imp("pathlib.Path")(module.attr("__file__")).attr("parent").attr("joinpath")("config");
}

// A validator of a JSON array of pool entries.
nb::object entries_validator() {
    nb::object entry = rca_plan::recommender_config_class.get();
    // Validates against list[entry], so the JSON text must be an array even for a single plan.
    return imp("pydantic.TypeAdapter")(getitem(imp("builtins.list"), entry));
}

// The "*.json" files of a folder in listing order; none when the path is no
// folder.
nb::list pool_files(nb::handle folder) {
    nb::list files;
    nb::object path = imp("pathlib.Path")(folder);
    // A missing folder is not an error: it leads to an empty pool.
    if (!truthy(path.attr("is_dir")())) return files;
    // The pattern does not descend into subfolders, and the is_file check drops a directory whose
    // name ends in .json. The order is that of the file system, not sorted.
    for (nb::handle child : path.attr("glob")("*.json"))
        if (truthy(child.attr("is_file")())) files.append(child);
    return files;
}

nb::object read_text(nb::handle path) {
    return with_open(path, "r", [](nb::handle file) { return file.attr("read")(); });
}

void init_pool(nb::handle module, nb::handle self, nb::handle config_or_path) {
    nb::list entries;
    nb::object validator = entries_validator();
    nb::object source = config_or_path.is_none() ? default_folder(module) : nb::borrow(config_or_path);
    // A plain string is taken as JSON text, never as a path; a folder has to come as a path object
    // such as pathlib.Path.
    if (zq::isinstance(source, imp("builtins.str")) && !zq::isinstance(source, imp("os.PathLike"))) {
        entries.extend(validator.attr("validate_json")(source));
    } else {
        // Each file must hold an array of its own. A file that fails validation raises before the
        // attributes are set, so no half-filled pool results.
        for (nb::handle file : pool_files(source)) entries.extend(validator.attr("validate_json")(read_text(file)));
    }
    nb::dict lookup;
    // If two entries share a test_name, the later one wins in the lookup, while cfgs keeps both.
    for (nb::handle entry : entries) lookup[entry.attr("test_name")] = entry;
    nb::setattr(self, "cfgs", entries);
    nb::setattr(self, "cfgs_lookup", lookup);
}

void def_pool(nb::module_ &m, ClassNs &ns) {
    ns.method("__init__", Sig().self().at("config_or_path", "Optional[Union[str, os.PathLike]]", nb::none()),
              [m](nb::handle self, nb::handle source) { init_pool(m, self, source); },
              "Load every plan of a folder (default: the package's own), or of one JSON text.");
    // Fails for an unknown test name as a dict lookup does; test with the in operator first.
    ns.method("__getitem__", Sig().self().at("index", "str").returns(nb::str("RCARecommenderConfig")),
              [](nb::handle self, nb::handle name) { return getitem(self.attr("cfgs_lookup"), name); });
    ns.method("__contains__", Sig().self().at("index", "str").returns("bool"),
              [](nb::handle self, nb::handle name) { return py_contains(self.attr("cfgs_lookup"), name); });
    // Counts distinct test names, so it can be smaller than the length of cfgs.
    ns.method("__len__", Sig().self().returns("int"), [](nb::handle self) { return nb::int_(py_len(self.attr("cfgs_lookup"))); });
}

}  // namespace

ZQ_MODULE(init_engine_rca_rca_config_pool, "zorq_quorvel.engine.rca.rca_config_pool") {
    m.attr("os") = imp("os");
    m.attr("RCARecommenderConfig") = rca_plan::recommender_config_class.get();
    ClassNs ns(m, "RCAConfigTestPool", "The root-cause plans shipped with the package, looked up by test name.");
    def_pool(m, ns);
    rca_plan::rca_config_pool_class.define(m, ns.make());
}

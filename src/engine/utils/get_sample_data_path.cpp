// Module zorq_quorvel.engine.utils.get_sample_data_path: the package-data
// folders installed beside the package.
#include "engine/utils/get_sample_data_path.h"
#include "host/host.h"

using namespace zq;

namespace {

// The folder of the package's own file joined with `folder_name`. The
// package's file is its initialiser: a Python source or, in this build, the
// extension module itself; both stand in the package's top folder.
nb::object get_sample_data_path(nb::handle folder_name) {
    nb::object package = checked(PyImport_GetModule(nb::str("zorq_quorvel").ptr()));
    nb::object file = nb::getattr(package, "__file__", nb::none());
    if (file.is_none()) raise_value_error("Unable to find source for module \"zorq_quorvel\".");
    nb::object source = imp("pathlib.Path")(file);
    std::string file_name = nb::cast<std::string>(source.attr("name"));
    bool package_initialiser = file_name.size() >= 3 && file_name.compare(file_name.size() - 3, 3, ".py") == 0;
    for (nb::handle suffix : imp("importlib.machinery.EXTENSION_SUFFIXES")) {
        std::string extension = nb::cast<std::string>(suffix);
        if (file_name.size() >= extension.size() &&
            file_name.compare(file_name.size() - extension.size(), extension.size(), extension) == 0)
            package_initialiser = true;
    }
    nb::object folder = source.attr("parent");
    if (package_initialiser) return folder.attr("joinpath")(folder_name);
    return folder.attr("joinpath")("zorq_quorvel").attr("joinpath")(folder_name);
}

}  // namespace

ZQ_MODULE(init_engine_utils_get_sample_data_path, "zorq_quorvel.engine.utils.get_sample_data_path") {
    sample_data::sample_data_path_function.define(
        m, fn(m, "_get_sample_data_path", Sig().at("folder_name", "str", nb::str("sample_data")).returns("Path"),
              &get_sample_data_path,
              {"", "", "Return the folder in which the sample data lives\n\n"
                       "The folder need not exist; it is the package-data folder `folder_name`\n"
                       "beside the package's top folder."}));
}

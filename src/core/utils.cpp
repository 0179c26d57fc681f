// Module zorq_quorvel.core.utils: guarded correlations, a guess of categorical
// and continuous columns, three-way splitting of row positions, object files,
// the choice of the most biased groups, and the package's data folders.
#include "core/utils.h"
#include "core/datasets/column_guess_support.h"
#include "core/datasets/split_positions_support.h"
#include "host/host.h"
#include "host/text.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zq;

namespace {

// ---------------------------------------------------------------- correlations

// Pearson correlation of x and y, or 0.0 when either has fewer than two
// distinct values or the coefficient is NaN.
nb::object guarded_correlation(nb::handle x, nb::handle y, bool absolute) {
    nb::object unique = imp("numpy.unique");
    if (py_len(unique(x)) < 2 || py_len(unique(y)) < 2) return nb::float_(0.0);
    nb::object coefficient = getitem(getitem(imp("numpy.corrcoef")(x, y), 0), 1);
    if (truthy(imp("numpy.isnan")(coefficient))) return nb::float_(0.0);
    return absolute ? checked(PyNumber_Absolute(coefficient.ptr())) : coefficient;
}

nb::object abscorrcoef(nb::handle x, nb::handle y) { return guarded_correlation(x, y, true); }
nb::object safecorrcoef(nb::handle x, nb::handle y) { return guarded_correlation(x, y, false); }

// ---------------------------------------------------------------- object files

// Object files. load_obj unpickles whatever file it is given: it is meant for
// the user's own files and nothing in the library calls it on input that
// comes from elsewhere.
void save_obj(nb::handle obj, nb::handle name, nb::handle path) {
    nb::object file = path + name + nb::str(".pkl");
    with_open(file, "wb", [&obj](nb::handle opened) {
        return kw_call(imp("pickle.dump"), {obj, opened}, {{"protocol", nb::int_(4)}});
    });
}

nb::object load_obj(nb::handle name, nb::handle path) {
    nb::object file = path / (name + nb::str(".pkl"));
    return with_open(file, "rb", [](nb::handle opened) { return imp("pickle.load")(opened); });
}

// ---------------------------------------------------------------- biased groups

// Entries of a group table without NaN values, and their keys ranked by value,
// largest first (equal values keep their order). The values of such tables
// are floats in practice and are ranked here; any other value goes through
// numpy's isnan and the interpreter's sort.
struct RankedGroups {
    nb::list keys;  // ranked keys
    nb::dict kept;  // key -> value, without NaN
};

RankedGroups rank_groups(nb::handle metric_group) {
    RankedGroups ranked;
    nb::object items = metric_group.attr("items")();
    std::vector<std::pair<double, nb::object>> float_values;
    bool all_float = true;
    for (nb::handle item : items) {
        auto [key, value] = unpack_to<2>(item);
        if (all_float && PyFloat_Check(value.ptr())) {
            double number = PyFloat_AS_DOUBLE(value.ptr());
            if (std::isnan(number)) continue;
            ranked.kept[key] = value;
            float_values.emplace_back(number, key);
            continue;
        }
        all_float = false;
        if (truthy(imp("numpy.isnan")(value))) continue;
        ranked.kept[key] = value;
    }
    if (all_float) {
        std::stable_sort(float_values.begin(), float_values.end(),
                         [](const auto &left, const auto &right) { return left.first > right.first; });
        for (auto &entry : float_values) ranked.keys.append(entry.second);
    } else {
        ranked.keys = nb::borrow<nb::list>(
            kw_call(imp("builtins.sorted"), {ranked.kept}, {{"key", ranked.kept.attr("get")}, {"reverse", nb::bool_(true)}}));
    }
    return ranked;
}

// The groups with a positive value among the first `cutoff` share of the
// ranked groups.
nb::list flag_biased_groups(nb::handle metric_group, nb::handle cutoff) {
    RankedGroups ranked = rank_groups(metric_group);
    nb::object size = imp("builtins.int")(nb::int_(ranked.kept.size()) * cutoff);
    nb::object leading = getitem(ranked.keys, checked(PySlice_New(nullptr, size.ptr(), nullptr)));
    nb::list flagged;
    for (nb::handle key : leading)
        if (py_gt(ranked.kept[key], nb::int_(0))) flagged.append(key);
    return flagged;
}

// ---------------------------------------------------------------- package data

// The data folder `folder_name` beside this module: beside its source when
// the module is a .py file, else in the package folder.
nb::object sample_data_path(nb::handle m, nb::handle folder_name) {
    nb::object here = imp("pathlib.Path")(m.attr("__file__"));
    nb::object parent = here.attr("parent");
    if (truthy(here.attr("name").attr("endswith")(".py"))) return parent / folder_name;
    return parent / nb::str("zorq_quorvel") / folder_name;
}

[[noreturn]] void refuse_sample_name(nb::handle filename) {
    raise_value_error("load_sample reads only files of the package's sample data folder; " + message_repr(filename) +
                      " is not the name of such a file.");
}

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names under which load_sample finds the samples of `folder`: the
// pickle and CSV files without their extension, sorted.
std::string sample_names(nb::handle folder) {
    nb::list names;
    for (nb::handle entry : imp("builtins.sorted")(folder.attr("iterdir")())) {
        std::string suffix = message_text(entry.attr("suffix"));
        if (suffix != ".pkl" && suffix != ".csv") continue;
        nb::object stem = entry.attr("stem");
        if (!py_contains(names, stem)) names.append(stem);
    }
    std::string listed;
    for (nb::handle name : names) listed += (listed.empty() ? "" : ", ") + message_text(name);
    return listed;
}

[[noreturn]] void raise_missing_sample(nb::handle filename, nb::handle folder) {
    std::string known = sample_names(folder);
    std::string message = "There is no sample named " + message_repr(filename) + ". ";
    message += known.empty() ? "The sample data folder holds no samples." : "The samples are: " + known + ".";
    raise(nb::handle(PyExc_FileNotFoundError), message);
}

// The file name of the sample `filename` (its text, checked): only files of
// the sample data folder itself are read, as pickle files run code when
// loaded and a name may not lead elsewhere.
std::string sample_file_name(nb::handle filename) {
    nb::str text = nb::str(filename);
    if (!is_encodable_text(text))
        raise_value_error("The sample name " + message_repr(filename) +
                          " is not valid text: it holds characters without a UTF-8 form (lone surrogates).");
    std::string name = nb::cast<std::string>(text);
    if (name.empty() || name == "." || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        refuse_sample_name(filename);
    nb::object pure = imp("pathlib.PurePath")(text);
    if (truthy(pure.attr("anchor")) || py_len(pure.attr("parts")) != 1) refuse_sample_name(filename);
    return name;
}

// A sample of the package: a pickle (preferred) or CSV file of that name, or
// the named file itself; pickles are unpickled, CSV files read as frames, any
// other file returned as bytes.
nb::object load_sample(nb::handle /*module*/, nb::handle filename) {
    nb::object folder = replaceable(core_utils::utils_module, "_get_sample_data_path", core_utils::kSampleFolder)();
    std::string name = sample_file_name(filename);
    auto in_folder = [&](const std::string &file_name) { return folder / nb::str(file_name.c_str(), file_name.size()); };
    if (truthy(in_folder(name + ".pkl").attr("exists")()))
        name += ".pkl";
    else if (truthy(in_folder(name + ".csv").attr("exists")()))
        name += ".csv";
    nb::object path = in_folder(name);
    // a link inside the folder may still point out of it
    if (!truthy(path.attr("resolve")().attr("is_relative_to")(folder.attr("resolve")()))) refuse_sample_name(filename);
    if (!truthy(path.attr("exists")())) raise_missing_sample(filename, folder);
    return closing(path.attr("open")("rb"), [&name](nb::handle opened) -> nb::object {
        if (ends_with(name, ".pkl")) return imp("pickle.load")(opened);
        if (ends_with(name, ".csv")) return imp("pandas.read_csv")(opened);
        return opened.attr("read")();
    });
}

// ---------------------------------------------------------------- binding

void def_dependencies() {
    // the libraries this module works with, imported with the module
    imp("pickle");
    imp("pathlib");
    imp("typing");
    imp("numpy");
    imp("pandas");
    imp("pandas._typing");
    imp("sklearn.model_selection");
}

void def_correlations(nb::module_ &m) {
    m.attr("abscorrcoef") = fn(m, "abscorrcoef", Sig().a("x").a("y"), abscorrcoef);
    m.attr("safecorrcoef") = fn(m, "safecorrcoef", Sig().a("x").a("y"), safecorrcoef);
}

void def_dataset_helpers(nb::module_ &m) {
    m.attr("guess_cont_cat_col") =
        fn(m, "guess_cont_cat_col", Sig().a("data", nb::none()).a("names_col", nb::none()),
           datasets::guess_categorical_and_continuous,
           {"", "", "Guess which columns are categorical and which are continuous."});
    m.attr("split_dataset") =
        fn(m, "split_dataset", Sig().a("df").a("splits").a("random_seed"), datasets::split_row_positions,
           {"", "", "Split the row positions of a dataset into training, validation and test positions."});
    core_utils::flag_biased_groups_function.define(
        m, fn(m, "flag_biased_groups", Sig().a("metric_group").a("cutoff"), flag_biased_groups,
              {"", "", "Return the groups with the largest positive differences, among the given fraction of groups."}));
}

void def_object_files(nb::module_ &m) {
    m.attr("save_obj") = fn(m, "save_obj", Sig().a("obj").a("name").a("path"), save_obj);
    m.attr("load_obj") = fn(m, "load_obj", Sig().a("name").a("path"), load_obj);
}

void def_package_data(nb::module_ &m) {
    m.attr("_get_sample_data_path") =
        fn(m, "_get_sample_data_path", Sig().a("folder_name", nb::str("sample_data")).returns("Path"),
           [m](nb::handle folder_name) { return sample_data_path(m, folder_name); },
           {"", "", "Return the path of a data folder shipped beside this module."});
    m.attr("load_sample") = fn(m, "load_sample", Sig().at("filename", "str").returns("Any"),
                               [m](nb::handle filename) { return load_sample(m, filename); },
                               {"", "", "Load an example data set shipped with the package."});
}

}  // namespace

ZQ_MODULE(init_core_utils, "zorq_quorvel.core.utils") {
    def_dependencies();
    def_correlations(m);
    def_dataset_helpers(m);
    def_object_files(m);
    def_package_data(m);
}

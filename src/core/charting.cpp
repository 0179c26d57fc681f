// Module zorq_quorvel.core.charting: the chart summaries of a dataset, kept
// once per dataset content (its overall checksum): the per-feature data
// profile and one histogram summary document. What they store is done in
// core/db/chart_summaries_support.cpp, below the store's snapshot handlers
// that have them computed too; this module binds it.
#include "core/charting.h"
#include "core/datasets/utils.h"
#include "core/db/chart_summaries_support.h"
#include "host/host.h"

using namespace zq;

namespace {

// The dataset utilities' labelling of a histogram bin, which the pandas
// histograms use; the chart summaries offer the same function.
nb::object str_index(nb::handle index, nb::handle use_int_bins) {
    return datasets::str_index(index, use_int_bins);
}

const char *kStrIndexDoc =
    "Convert index value to a string\n\n"
    "    If an index is a Pandas Interval, use the left hand side for the boundary.\n    ";

void def_functions(nb::module_ &m) {
    m.attr("generate_data_profile") =
        fn(m, "generate_data_profile",
           Sig().a("dataset").ann("AbstractDataset").at("group_by", "Optional[str]", nb::none()).returns(nb::none()),
           &chart_summaries::generate_data_profile);
    m.attr("generate_summary_histograms") =
        fn(m, "generate_summary_histograms", Sig().a("dataset").ann("AbstractDataset").a("bins", nb::int_(15)).returns("dict"),
           &chart_summaries::generate_summary_histograms,
           {"", "", "Generates summary histograms of a dataframe"});
    m.attr("create_data_profile_records") =
        fn(m, "create_data_profile_records", Sig().a("adata_profile").ann("DataProfile").returns("List[DataFeatureProfile]"),
           &chart_summaries::create_data_profile_records);
    m.attr("str_index") = fn(m, "str_index", Sig().a("index").at("use_int_bins", "bool").returns("str"),
                             &str_index,
                             {"", "", kStrIndexDoc});
}

}  // namespace

ZQ_MODULE(init_core_charting, "zorq_quorvel.core.charting") {
    from_import(m, "zorq_quorvel.core.db.models", {"ChartSubmission", "DataFeatureProfile", "get_session"});
    from_import(m, "zorq_quorvel.core.db.events", {"Events", "handle_event"});
    from_import(m, "zorq_quorvel.core.datasets", {"AbstractDataset"});
    from_import(m, "zorq_quorvel.core.datasets.dataprofile", {"DataProfile"});
    m.attr("log") = logger("zorq_quorvel.core.charting");
    def_functions(m);
}

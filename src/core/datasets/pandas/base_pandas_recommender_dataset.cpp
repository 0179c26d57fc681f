// Module zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset:
// recommender data held in two pandas frames, the user-item frame (one row per
// user and item with the recommendation and the engagement score) and the item
// metadata frame. Every member reads the frames afresh; nothing is cached.
#include "core/datasets/pandas/pandas_dataset_support.h"
#include "host/host.h"

using namespace zq;
using zq::pds::typed_property;

namespace {

// The row-content hash of the dataset utilities, looked up when used.
nb::object hash_frame(nb::handle df) {
    return import_module("zorq_quorvel.core.datasets.utils").attr("hash_pandas_df")(df);
}

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

nb::object hex(nb::handle n) { return imp("builtins.format")(n, "x"); }

nb::list columns(std::initializer_list<nb::handle> names) {
    nb::list l;
    for (nb::handle n : names) l.append(n);
    return l;
}

nb::object rows_where(nb::handle frame, nb::handle column, nb::handle value) {
    nb::object mask = frame[column].attr("__eq__")(value);
    return frame[mask];
}

// The rows of `user`, restricted to the user, item and `score` columns.
nb::object scores_for(nb::handle self, nb::handle user, const char *score_attr) {
    nb::object frame = self.attr("_user_item_engagement_scores");
    nb::object cols = columns({self.attr("_user_col"), self.attr("_item_col"), self.attr(score_attr)});
    return rows_where(frame, self.attr("_user_col"), user)[cols];
}

// Distinct values of a column in order of first appearance, as an unnamed
// series indexed 0..n-1.
nb::object distinct(nb::handle frame, nb::handle column) {
    return imp("pandas.Series")(frame[column].attr("unique")());
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_base_pandas_recommender_dataset,
          "zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset") {
    nb::module_ abstract = import_module("zorq_quorvel.core.datasets.abstract_recommender_dataset");
    nb::object Abstract = abstract.attr("AbstractRecommenderDataset");
    nb::object Segment = abstract.attr("RecommenderDataSegment");
    nb::object Backend = abstract.attr("RecommenderDatasetBackend");
    m.attr("AbstractRecommenderDataset") = Abstract;
    m.attr("RecommenderDataSegment") = Segment;
    m.attr("RecommenderDatasetBackend") = Backend;

    auto column_args = [](Sig s) {
        return s.at("user_col", "str", nb::str("user_id"))
            .at("item_col", "str", nb::str("item_id"))
            .at("recommendation_score_col", "str", nb::str("recommendation_score"))
            .at("engagement_score_col", "str", nb::str("engagement_score"));
    };

    ClassNs ns(m, "PandasRecommenderDataset");
    ns.method("__init__",
              column_args(Sig()
                              .self()
                              .a("user_item_engagement_scores")
                              .ann("pd.DataFrame")
                              .a("item_metadata")
                              .ann("pd.DataFrame")),
              [](Args &a) {
                  nb::object self = a[0];
                  self.attr("_user_item_engagement_scores") = a[1];
                  self.attr("_item_metadata") = a[2];
                  self.attr("_user_col") = a[3];
                  self.attr("_item_col") = a[4];
                  self.attr("_recommendation_score_col") = a[5];
                  self.attr("_engagement_score_col") = a[6];
                  return nb::none();
              });

    ns.classmethod(
        "create_from_denormalized",
        column_args(Sig().cls().a("denormalized_data").ann("pd.DataFrame").a("item_metadata").ann(
            "Optional[pd.DataFrame]")),
        [](Args &a) {
            nb::object cls = a[0], data = a[1], metadata = a[2];
            nb::set required;
            for (int i = 3; i < 7; ++i) required.add(a[i]);
            nb::object present = imp("builtins.set")(data.attr("columns"));
            if (!truthy(required.attr("issubset")(present))) {
                nb::object missing = required.attr("__sub__")(present);
                raise_value_error("Missing required columns in denormalized data: " + str(missing));
            }
            if (!metadata.is_none() && !py_contains(metadata.attr("columns"), a[4]))
                raise_value_error("Item metadata does not contain column '" + str(a[4]) + "'");
            return kw_call(cls, {},
                           {{"user_item_engagement_scores", data},
                            {"item_metadata", metadata},
                            {"user_col", a[3]},
                            {"item_col", a[4]},
                            {"recommendation_score_col", a[5]},
                            {"engagement_score_col", a[6]}});
        },
        "Build a dataset from one frame holding both the recommendation and the engagement scores.");

    typed_property(
        ns, "backend", "RecommenderDatasetBackend",
        [Backend](nb::handle) -> nb::object { return Backend.attr("PANDAS"); }, m.attr("__dict__"));
    typed_property(ns, "overall_checksum", "str", [](nb::handle self) -> nb::object {
        nb::object scores = hash_frame(self.attr("_user_item_engagement_scores"));
        nb::object metadata = hash_frame(self.attr("_item_metadata"));
        return hex(add(scores, metadata));
    });
    typed_property(ns, "checksum", "dict[RecommenderDataSegment, str]", [Segment](nb::handle self) -> nb::object {
        nb::dict out;
        out[Segment.attr("RECOMMENDATIONS")] = hex(hash_frame(self.attr("_user_item_engagement_scores")));
        out[Segment.attr("METADATA")] = nb::str(hash_frame(self.attr("_item_metadata")));
        return out;
    }, m.attr("__dict__"));
    typed_property(ns, "id", "str", [](nb::handle self) -> nb::object {
        nb::object checksum = self.attr("overall_checksum");
        return add(nb::str("dataset_"), checksum[nb::slice(nb::none(), nb::int_(8), nb::none())]);
    });
    typed_property(ns, "name", "str", [](nb::handle) -> nb::object { return nb::str("PandasRecommenderDataset"); });
    typed_property(ns, "user_identifier", "str", [](nb::handle self) -> nb::object { return self.attr("_user_col"); });
    typed_property(ns, "item_identifier", "str", [](nb::handle self) -> nb::object { return self.attr("_item_col"); });
    typed_property(ns, "users", "pd.Series", [](nb::handle self) -> nb::object {
        return distinct(self.attr("_user_item_engagement_scores"), self.attr("_user_col"));
    });
    typed_property(ns, "items", "pd.Series", [](nb::handle self) -> nb::object {
        return distinct(self.attr("_user_item_engagement_scores"), self.attr("_item_col"));
    });
    typed_property(ns, "number_of_users", "int",
                   [](nb::handle self) -> nb::object { return self.attr("users").attr("size"); });
    typed_property(ns, "item_metadata_dimensions", "pd.Series", [](nb::handle self) -> nb::object {
        nb::object dims = imp("builtins.list")(self.attr("_item_metadata").attr("columns"));
        dims.attr("remove")(self.attr("_item_col"));
        return imp("pandas.Series")(dims);
    });
    typed_property(ns, "number_of_items", "int",
                   [](nb::handle self) -> nb::object { return self.attr("items").attr("size"); });
    typed_property(ns, "recommendation_scores", "pd.DataFrame", [](nb::handle self) -> nb::object {
        nb::object cols =
            columns({self.attr("_user_col"), self.attr("_item_col"), self.attr("_recommendation_score_col")});
        return self.attr("_user_item_engagement_scores")[cols];
    });
    ns.method("recommendation_scores_for", Sig().self().at("user", "str").returns("pd.DataFrame"),
              [](Args &a) { return scores_for(a[0], a[1], "_recommendation_score_col"); });
    typed_property(ns, "engagement_scores", "pd.DataFrame", [](nb::handle self) -> nb::object {
        nb::object cols = columns({self.attr("_user_col"), self.attr("_item_col"), self.attr("_engagement_score_col")});
        return self.attr("_user_item_engagement_scores")[cols];
    });
    ns.method("engagement_scores_for", Sig().self().at("user", "str").returns("pd.DataFrame"),
              [](Args &a) { return scores_for(a[0], a[1], "_engagement_score_col"); });
    typed_property(ns, "item_metadata", "pd.DataFrame",
                   [](nb::handle self) -> nb::object { return self.attr("_item_metadata"); });
    ns.method("item_metadata_for", Sig().self().at("item", "str").returns("pd.Series"), [](Args &a) -> nb::object {
        nb::object self = a[0], item = a[1];
        try {
            nb::object metadata = self.attr("_item_metadata");
            nb::object item_col = self.attr("_item_col");
            nb::object row = rows_where(metadata, item_col, item).attr("iloc")[nb::int_(0)];
            return kw_call(row.attr("drop"), {}, {{"labels", item_col}});
        } catch (nb::python_error &e) {
            // an interrupt or an exit request is not a failed lookup
            if (!e.matches(PyExc_Exception)) throw;
            raise_from(nb::handle(PyExc_ValueError), "Unable to find item " + str(item), e);
        }
    });

    nb::object base = Abstract[tup({imp("pandas.DataFrame"), imp("pandas.Series")})];
    m.attr("PandasRecommenderDataset") = ns.make(tup({base}));
}

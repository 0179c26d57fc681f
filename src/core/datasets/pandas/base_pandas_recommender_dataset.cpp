// Module zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset:
// recommender data held in two pandas frames, the user-item frame (one row per
// user and item with the recommendation and the engagement score) and the item
// metadata frame. Every member reads the frames afresh; nothing is cached.
#include "core/datasets/abstract_recommender_dataset.h"
#include "core/datasets/pandas/checksums_support.h"
#include "core/datasets/recommender_members_support.h"
#include "host/host.h"
#include "host/names.h"

using namespace zq;
using zq::pandas_datasets::hash_frame;
using zq::pandas_datasets::hex_text;

namespace {

// Import path handed to from_import when the module initialises; the base class is then read back
// from the module by name.
const char *kAbstractRecommenderModule = "zorq_quorvel.core.datasets.abstract_recommender_dataset";

// The result has to be a Python list: pandas takes a list inside the brackets as several columns
// and returns a DataFrame, while a tuple would be looked up as one key. The order of the names
// becomes the column order of the result.
nb::list column_list(std::initializer_list<nb::handle> names) {
    nb::list columns;
    for (nb::handle name : names) columns.append(name);
    return columns;
}

// __eq__ is called by name because the result must be pandas' element-wise mask, not a single
// truth value. With users [1, 2, 1] and value 1 the mask is [True, False, True], so the first and
// third rows come back with their original index labels. A value that matches nothing gives an
// empty frame, and NaN matches no row.
nb::object rows_where(nb::handle frame, nb::handle column, nb::handle value) {
    return frame[frame[column].attr("__eq__")(value)];
}

// The user, item and `score` columns of the user-item frame, every row or
// the rows of one user.
nb::object score_columns(nb::handle self, const char *score_attribute) {
    // score_attribute is the name of an attribute on self, not of a column:
    // "_engagement_score_col" is first resolved to the stored column name, such as
    // "engagement_score", and that name selects the column.
    nb::object columns = column_list({self.attr("_user_col"), self.attr("_item_col"), self.attr(score_attribute)});
    return self.attr("_user_item_engagement_scores")[columns];
}
nb::object scores_for(nb::handle self, nb::handle user, const char *score_attribute) {
    nb::object frame = self.attr("_user_item_engagement_scores");
    nb::object columns = column_list({self.attr("_user_col"), self.attr("_item_col"), self.attr(score_attribute)});
    // Rows are filtered on the full frame before the three columns are picked. An unknown user
    // therefore yields an empty frame that still has those columns, whereas item_metadata_for
    // raises for an unknown item.
    return rows_where(frame, self.attr("_user_col"), user)[columns];
}

// Distinct values of a column in order of first appearance, as an unnamed
// series indexed 0..n-1.
nb::object distinct(nb::handle frame, nb::handle column) {
    // unique() returns a bare array without the frame's index, so wrapping it in a Series gives
    // the fresh numbering: ["b", "a", "b"] becomes "b" at 0 and "a" at 1. A missing value in the
    // column is kept as one distinct entry, so it also counts in number_of_users or
    // number_of_items.
    return imp("pandas.Series")(frame[column].attr("unique")());
}

// Refuses a user-item frame that lacks a column the members read: every
// scan would stop at the first member that reads it, in pandas' words
// ("['user_id'] not in index"). The frame holds the user, item,
// recommendation and engagement columns under the names given.
void require_recommender_columns(nb::handle user_item_engagement_scores, nb::handle user_col, nb::handle item_col,
                                 nb::handle recommendation_score_col, nb::handle engagement_score_col) {
    // The test is for a `columns` attribute, not for the DataFrame type: an object without one,
    // including None, gets the type error, and a frame-like object that has one passes on to the
    // column checks.
    nb::object columns = nb::getattr(user_item_engagement_scores, "columns", nb::none());
    if (columns.is_none())
        raise_type_error("PandasRecommenderDataset(): user_item_engagement_scores must be a pandas DataFrame, not " +
                         zq::str(user_item_engagement_scores.type().attr("__name__")) + ".");
    // Pairs the column name the caller gave with the parameter it came through, so that the
    // message can show both.
    struct Named {
        nb::handle column;
        const char *keyword;
    };
    // Columns are checked in signature order and the first missing one raises, so a frame lacking
    // several reports only one at a time; create_from_denormalized lists them together.
    for (const Named &named : {Named{user_col, "user_col"}, Named{item_col, "item_col"},
                               Named{recommendation_score_col, "recommendation_score_col"},
                               Named{engagement_score_col, "engagement_score_col"}}) {
        if (py_contains(columns, named.column)) continue;
        raise_value_error("PandasRecommenderDataset(): user_item_engagement_scores has no column " +
                          zq::repr(named.column) + " (" + named.keyword + "); its columns are: " +
                          joined_reprs(columns, 20) + ". Name the frame's columns with user_col=, item_col=, "
                          "recommendation_score_col= and engagement_score_col=.");
    }
}

// The check runs before the first assignment, so a refused frame leaves none of these attributes
// set. The frames are stored by reference, without a copy: later changes the caller makes to them
// show up in the members and checksums. item_metadata is stored unchecked and may be None.
void init_dataset(nb::handle self, nb::handle user_item_engagement_scores, nb::handle item_metadata,
                  nb::handle user_col, nb::handle item_col, nb::handle recommendation_score_col,
                  nb::handle engagement_score_col) {
    require_recommender_columns(user_item_engagement_scores, user_col, item_col, recommendation_score_col,
                                engagement_score_col);
    self.attr("_user_item_engagement_scores") = user_item_engagement_scores;
    self.attr("_item_metadata") = item_metadata;
    self.attr("_user_col") = user_col;
    self.attr("_item_col") = item_col;
    self.attr("_recommendation_score_col") = recommendation_score_col;
    self.attr("_engagement_score_col") = engagement_score_col;
}

nb::object create_from_denormalized(nb::handle cls, nb::handle denormalized_data, nb::handle item_metadata,
                                    nb::handle user_col, nb::handle item_col, nb::handle recommendation_score_col,
                                    nb::handle engagement_score_col) {
    // Working with sets lets one message name every absent column: a frame with only user_id and
    // item_id is refused with both default score columns listed. A name given for two roles
    // collapses to one entry.
    nb::set required;
    for (nb::handle column : {user_col, item_col, recommendation_score_col, engagement_score_col}) required.add(column);
    nb::set present(nb::object(denormalized_data.attr("columns")));
    if (!truthy(required.attr("issubset")(present)))
        raise_value_error("Missing required columns in denormalized data: " + zq::str(required - present));
    // Metadata is optional here, so None skips the test; a given frame must hold the item column,
    // on which item_metadata_for looks rows up.
    if (!item_metadata.is_none() && !py_contains(item_metadata.attr("columns"), item_col))
        raise_value_error("Item metadata does not contain column '" + zq::str(item_col) + "'");
    // Calling cls rather than a fixed class makes a subclass build its own type, provided its
    // constructor accepts these keywords. The whole denormalized frame is passed on, so extra
    // columns stay in it and enter the checksums.
    return kw_call(cls, {},
                   {{"user_item_engagement_scores", denormalized_data},
                    {"item_metadata", item_metadata},
                    {"user_col", user_col},
                    {"item_col", item_col},
                    {"recommendation_score_col", recommendation_score_col},
                    {"engagement_score_col", engagement_score_col}});
}

nb::object backend(nb::handle) {
    return datasets::recommender_backend_enum.get().attr("PANDAS");
}
// Both frames are hashed again on each read, which costs time on large data. identifier takes its
// text from this result, so changing how the hashes are combined also changes dataset identifiers.
nb::object overall_checksum(nb::handle self) {
    nb::object scores = hash_frame(self.attr("_user_item_engagement_scores"));
    nb::object metadata = hash_frame(self.attr("_item_metadata"));
    return hex_text(scores + metadata);
}
nb::object checksum(nb::handle self) {
    // The keys are members of the segment enum, not strings, and each frame is hashed by itself,
    // so a caller can tell which of the two changed.
    nb::object segments = datasets::recommender_segment_enum.get();
    nb::dict checksums;
    checksums[segments.attr("RECOMMENDATIONS")] = hex_text(hash_frame(self.attr("_user_item_engagement_scores")));
    checksums[segments.attr("METADATA")] = nb::str(hash_frame(self.attr("_item_metadata")));
    return checksums;
}
nb::object identifier(nb::handle self) {
    // The slice is [:8], so a checksum starting "3fa91c0d77" gives "dataset_3fa91c0d". It reads
    // the attribute through self, so a subclass's own overall_checksum is respected.
    nb::object head = self.attr("overall_checksum")[nb::slice(nb::none(), nb::int_(8), nb::none())];
    return nb::str("dataset_") + head;
}
nb::object dataset_name(nb::handle) { return nb::str("PandasRecommenderDataset"); }
nb::object user_identifier(nb::handle self) { return self.attr("_user_col"); }
nb::object item_identifier(nb::handle self) { return self.attr("_item_col"); }
nb::object users(nb::handle self) {
    return distinct(self.attr("_user_item_engagement_scores"), self.attr("_user_col"));
}
// Items come from the user-item frame, so an item that appears only in the metadata is neither
// listed nor counted.
nb::object items(nb::handle self) {
    return distinct(self.attr("_user_item_engagement_scores"), self.attr("_item_col"));
}
// Goes through the `users` attribute, so the count always agrees with that member, at the price of
// a new scan for distinct values.
nb::object number_of_users(nb::handle self) { return self.attr("users").attr("size"); }
nb::object number_of_items(nb::handle self) { return self.attr("items").attr("size"); }
nb::object item_metadata_dimensions(nb::handle self) {
    // Building a new list from the columns keeps the removal away from the frame itself. Columns
    // [item_id, price, genre] give a Series of price and genre; remove raises ValueError if the
    // item column is absent.
    nb::list dimensions(nb::object(self.attr("_item_metadata").attr("columns")));
    dimensions.attr("remove")(self.attr("_item_col"));
    return imp("pandas.Series")(dimensions);
}
nb::object recommendation_scores(nb::handle self) { return score_columns(self, "_recommendation_score_col"); }
nb::object engagement_scores(nb::handle self) { return score_columns(self, "_engagement_score_col"); }
nb::object recommendation_scores_for(nb::handle self, nb::handle user) {
    return scores_for(self, user, "_recommendation_score_col");
}
nb::object engagement_scores_for(nb::handle self, nb::handle user) {
    return scores_for(self, user, "_engagement_score_col");
}
// Hands out the stored frame itself, so a caller who modifies it modifies the dataset.
nb::object item_metadata(nb::handle self) { return self.attr("_item_metadata"); }

nb::object item_metadata_for(nb::handle self, nb::handle item) {
    try {
        nb::object item_col = self.attr("_item_col");
        // If several metadata rows share the item, the first one wins. With no match, iloc[0]
        // raises IndexError, which the handler below turns into the ValueError.
        nb::object row = rows_where(self.attr("_item_metadata"), item_col, item).attr("iloc")[nb::int_(0)];
        // The row is a Series indexed by column name, so dropping the item column's label leaves
        // just the item's features.
        return kw_call(row.attr("drop"), {}, {{"labels", item_col}});
    } catch (nb::python_error &error) {
        // an interrupt or an exit request is not a failed lookup
        if (!error.matches(PyExc_Exception)) throw;
        // Any ordinary exception from the lookup ends here, including a missing item column, so
        // the message alone does not prove that the item is absent; the original error is passed
        // along.
        raise_from(nb::handle(PyExc_ValueError), "Unable to find item " + zq::str(item), error);
    }
}

// user_col, item_col, recommendation_score_col, engagement_score_col: the
// four column names both constructors end with, in this order.
Sig with_column_names(Sig sig) {
    // These defaults serve both constructors, and DATASET_DOC repeats them as plain text, so a
    // changed default has to be edited there too.
    return sig.at("user_col", "str", nb::str("user_id"))
        .at("item_col", "str", nb::str("item_id"))
        .at("recommendation_score_col", "str", nb::str("recommendation_score"))
        .at("engagement_score_col", "str", nb::str("engagement_score"));
}

const char *const DATASET_DOC =
    "What a recommender predicted and what its users did, held in two pandas frames.\n\n"
    "PandasRecommenderDataset(user_item_engagement_scores, item_metadata, user_col=\"user_id\",\n"
    "                         item_col=\"item_id\", recommendation_score_col=\"recommendation_score\",\n"
    "                         engagement_score_col=\"engagement_score\")\n\n"
    "Parameters:\n"
    "    user_item_engagement_scores: one row per user and item, with the user column, the item\n"
    "        column, the score the recommender gave and the user's engagement (a rating, a click or\n"
    "        a purchase).\n"
    "    item_metadata: one row per item: the item column and numeric item features, read by\n"
    "        personalisation and intra_list_similarity.\n"
    "    user_col=\"user_id\", item_col=\"item_id\": the user and item columns of both frames.\n"
    "    recommendation_score_col=\"recommendation_score\", engagement_score_col=\"engagement_score\":\n"
    "        the two score columns of user_item_engagement_scores.\n\n"
    "recommendation_scores and engagement_scores give the user, item and score columns of each\n"
    "side (the frames the recommender metrics take as pred and label); users, items, their counts\n"
    "and the *_for(user) members give one user's rows. create_from_denormalized() builds one from a\n"
    "single frame that holds both score columns. RecommenderSnapshot.scan_accuracy_metrics() scans it.";

void def_construction(ClassNs &ns) {
    ns.method("__init__",
              with_column_names(Sig().self().a("user_item_engagement_scores").ann("pd.DataFrame")
                                    .a("item_metadata").ann("pd.DataFrame")),
              &init_dataset);
    // Only this constructor annotates item_metadata as Optional, in line with the None test in
    // create_from_denormalized.
    ns.classmethod("create_from_denormalized",
                   with_column_names(Sig().cls().a("denormalized_data").ann("pd.DataFrame")
                                         .a("item_metadata").ann("Optional[pd.DataFrame]")),
                   &create_from_denormalized,
                   "Build a dataset from one frame holding both the recommendation and the engagement scores.");
}

// The pandas bodies of the recommender dataset's members.
datasets::RecommenderMembers pandas_members() {
    // The macro fills the members whose functions here carry the member's own name. id and name
    // are assigned by hand because their functions are called identifier and dataset_name.
    datasets::RecommenderMembers members;
    ZQ_RECOMMENDER_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members)
    members.id = &identifier;
    members.name = &dataset_name;
    return members;
}

}  // namespace

ZQ_MODULE(init_core_datasets_pandas_base_pandas_recommender_dataset,
          "zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset") {
    // Has to run first, since the base class is fetched from m further down.
    from_import(m, kAbstractRecommenderModule,
                {"AbstractRecommenderDataset", "RecommenderDataSegment", "RecommenderDatasetBackend"});
    ClassNs ns(m, "PandasRecommenderDataset", DATASET_DOC);
    def_construction(ns);
    datasets::TypeArguments types{datasets::BackEnd::pandas, "pd.DataFrame", "pd.Series",
                                  datasets::recommender_model_names()};
    datasets::bind_recommender_members(ns, types, pandas_members());
    // Equivalent to AbstractRecommenderDataset[pd.DataFrame, pd.Series] in Python: the tuple is
    // the single subscript key, fixing the frame and series types of the generic base.
    nb::object base =
        m.attr("AbstractRecommenderDataset")[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
    // The class is made last, after the constructors and members have been added to ns, and then
    // published under the name users import.
    m.attr("PandasRecommenderDataset") = ns.make(nb::make_tuple(base));
}

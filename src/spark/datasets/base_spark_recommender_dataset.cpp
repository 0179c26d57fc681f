// Module zorq_quorvel.spark.datasets.base_spark_recommender_dataset: a
// recommender's user-item scores and the item metadata held in Spark frames.
// Every table handed out is a lazy Spark frame; the checksums hash both
// frames at every access (the scores in hexadecimal, the metadata in
// decimal, their unbounded sum in hexadecimal).
#include "core/datasets/abstract_recommender_dataset.h"
#include "core/datasets/recommender_members_support.h"
#include "spark/datasets/utils.h"
#include "spark/frame_queries_support.h"

using namespace zq;

namespace {

// Stores two Spark frames and four column names as given, and derives users, items, scores and
// metadata from them on request. The constructor checks nothing; create_from_denormalized checks
// the column names and then calls the class. Score members pass the name of the attribute that
// holds their score column to one of two shared helpers, and lookups by user or item share one
// filter with its error handling. The id reads the overall checksum, so reading it hashes both
// frames. The finished bodies go as one table to the shared recommender binder, which fills the
// class namespace before the class is made.
void init_dataset(nb::handle self, nb::handle user_item_engagement_scores, nb::handle item_metadata,
                  nb::handle user_col, nb::handle item_col, nb::handle recommendation_score_col,
                  nb::handle engagement_score_col) {
    self.attr("_user_item_engagement_scores") = user_item_engagement_scores;
    self.attr("_item_metadata") = item_metadata;
    self.attr("_user_col") = user_col;
    self.attr("_item_col") = item_col;
    self.attr("_recommendation_score_col") = recommendation_score_col;
    self.attr("_engagement_score_col") = engagement_score_col;
}

// Hands the denormalized frame on whole as the scores frame, so extra columns stay in it and count
// towards its hash. It calls `cls`, so a subclass gets its own type back, provided its constructor
// takes these keywords. The metadata frame is not checked for its item column.
nb::object create_from_denormalized(nb::handle cls, nb::handle denormalized_data, nb::handle item_metadata,
                                    nb::handle user_col, nb::handle item_col, nb::handle recommendation_score_col,
                                    nb::handle engagement_score_col) {
    nb::object columns = denormalized_data.attr("columns");
    nb::list missing;
    nb::list required;
    // A name given for two roles is required once: using "score" for both score columns leaves
    // three names to check.
    for (nb::handle name : {user_col, item_col, recommendation_score_col, engagement_score_col})
        if (!py_contains(required, name)) required.append(name);
    for (nb::handle name : required)
        if (!py_contains(columns, name)) missing.append(name);
    // All missing names are reported together. They are put in a Python set for the message, so
    // their order in the text is not fixed.
    if (py_len(missing) > 0)
        raise_value_error("Missing required columns in denormalized data: " +
                          zq::repr(checked(PySet_New(missing.ptr()))));
    return kw_call(cls, {},
                   {{"user_item_engagement_scores", denormalized_data},
                    {"item_metadata", item_metadata},
                    {"user_col", user_col},
                    {"item_col", item_col},
                    {"recommendation_score_col", recommendation_score_col},
                    {"engagement_score_col", engagement_score_col}});
}

nb::object hash_of(nb::handle frame) {
    return spark::hash_df(frame);
}
// Python's format keeps the sign and adds no prefix: 255 becomes "ff" and -255 becomes "-ff".
nb::object hexadecimal(nb::handle value) { return imp("builtins.format")(value, "x"); }

nb::object backend(nb::handle) {
    return datasets::recommender_backend_enum.get().attr("SPARK");
}

nb::object overall_checksum(nb::handle self) {
    // The two hashes are added as Python integers before formatting: 10 and 6 give 16, hence the
    // text "10".
    return hexadecimal(hash_of(self.attr("_user_item_engagement_scores")) + hash_of(self.attr("_item_metadata")));
}

nb::object checksum(nb::handle self) {
    nb::object segments = datasets::recommender_segment_enum.get();
    // The keys are enum members, not their names. The two values use different bases, so a hash of
    // 255 reads "ff" for the recommendations but "255" for the metadata.
    nb::dict sums;
    sums[segments.attr("RECOMMENDATIONS")] = hexadecimal(hash_of(self.attr("_user_item_engagement_scores")));
    sums[segments.attr("METADATA")] = nb::str(hash_of(self.attr("_item_metadata")));
    return sums;
}

nb::object identifier(nb::handle self) {
    std::string text = nb::cast<std::string>(self.attr("overall_checksum"));
    return nb::str(("dataset_" + text.substr(0, 8)).c_str());
}

// A constant, since the constructor takes no name; every instance answers the same.
nb::object dataset_name(nb::handle) { return nb::str("SparkRecommenderDataset"); }
nb::object user_identifier(nb::handle self) { return self.attr("_user_col"); }
nb::object item_identifier(nb::handle self) { return self.attr("_item_col"); }

// `field` names the attribute that holds the column name, not the column itself. Spark's distinct
// keeps null as one value, so a null user adds one to number_of_users.
nb::object distinct_of(nb::handle self, const char *field) {
    return spark::select_column(self.attr("_user_item_engagement_scores"), self.attr(field)).attr("distinct")();
}
nb::object users(nb::handle self) { return distinct_of(self, "_user_col"); }
nb::object items(nb::handle self) { return distinct_of(self, "_item_col"); }
nb::object number_of_users(nb::handle self) { return self.attr("users").attr("count")(); }
nb::object number_of_items(nb::handle self) { return self.attr("items").attr("count")(); }

// user, item and the score column `score_field` of the scores frame
nb::object scores(nb::handle self, const char *score_field) {
    // `score_field` is resolved in two steps: "_engagement_score_col" is read from the object and
    // gives, by default, "engagement_score". Repeated user-item pairs keep all their rows.
    nb::list names;
    names.append(self.attr("_user_col"));
    names.append(self.attr("_item_col"));
    names.append(self.attr(score_field));
    return spark::select_columns(self.attr("_user_item_engagement_scores"), names);
}

// The rows of `frame` whose column `name` equals `value`; any failure of the
// selection becomes ValueError(message + value).
nb::object rows_where(nb::handle frame, nb::handle name, nb::handle value, const std::string &message,
                      const std::function<nb::object(nb::handle)> &project) {
    try {
        // A value that matches no row is no failure: the result is then an empty frame. A null
        // value also matches nothing, because equality with null is null in Spark. Only errors
        // raised while the selection is being built are caught here; those of a later Spark job
        // reach the caller as they are.
        nb::object matching = frame.attr("filter")(spark::column(name).attr("__eq__")(imp("pyspark.sql.functions.lit")(value)));
        // The projection runs inside the try, so a missing score column is reported with the same
        // message as a failed filter.
        return project(matching);
    } catch (nb::python_error &error) {
        raise_from(nb::handle(PyExc_ValueError), message + zq::str(value), error);
    }
}

nb::object scores_for(nb::handle self, nb::handle user, const char *score_field) {
    return rows_where(self.attr("_user_item_engagement_scores"), self.attr("_user_col"), user, "Unable to find user ",
                      [&](nb::handle matching) {
                          // The lambda captures `self` and `score_field` by reference, which holds
                          // because rows_where calls it before returning.
                          nb::list names;
                          names.append(self.attr("_user_col"));
                          names.append(self.attr("_item_col"));
                          names.append(self.attr(score_field));
                          return spark::select_columns(matching, names);
                      });
}

nb::object recommendation_scores(nb::handle self) { return scores(self, "_recommendation_score_col"); }
nb::object engagement_scores(nb::handle self) { return scores(self, "_engagement_score_col"); }
nb::object recommendation_scores_for(nb::handle self, nb::handle user) {
    return scores_for(self, user, "_recommendation_score_col");
}
nb::object engagement_scores_for(nb::handle self, nb::handle user) {
    return scores_for(self, user, "_engagement_score_col");
}
nb::object item_metadata(nb::handle self) { return self.attr("_item_metadata"); }

nb::object item_metadata_for(nb::handle self, nb::handle item) {
    // The metadata is filtered by the same item column name as the scores, so both frames must use
    // that name. All metadata columns are kept.
    return rows_where(self.attr("_item_metadata"), self.attr("_item_col"), item, "Unable to find item ",
                      [](nb::handle matching) { return nb::borrow(matching); });
}

nb::object item_metadata_dimensions(nb::handle self) {
    nb::object metadata = self.attr("_item_metadata");
    nb::list rows;
    Py_ssize_t position = 0;
    // The first column is skipped by position, not by name, so the item column has to come first:
    // item_id, genre, year gives the rows ("genre",) and ("year",).
    for (nb::handle name : metadata.attr("columns"))
        if (position++ > 0) rows.append(nb::make_tuple(name));
    nb::object types = imp("pyspark.sql.types");
    nb::list fields;
    // The explicit schema lets createDataFrame accept an empty list, which occurs when the
    // metadata has a single column; Spark could not infer a type from no rows.
    fields.append(types.attr("StructField")("item_metadata_dimensions", types.attr("StringType")(), false));
    return metadata.attr("sparkSession").attr("createDataFrame")(rows, types.attr("StructType")(fields));
}

// Both ways of construction share these four parameters and defaults. Their order must match the
// trailing C++ parameters of init_dataset and create_from_denormalized.
Sig column_names(Sig sig) {
    return sig.at("user_col", "str", nb::str("user_id"))
        .at("item_col", "str", nb::str("item_id"))
        .at("recommendation_score_col", "str", nb::str("recommendation_score"))
        .at("engagement_score_col", "str", nb::str("engagement_score"));
}

void def_construction(ClassNs &ns) {
    ns.method("__init__", column_names(Sig().self().a("user_item_engagement_scores").a("item_metadata")), &init_dataset);
    ns.classmethod("create_from_denormalized", column_names(Sig().cls().a("denormalized_data").a("item_metadata")),
                   &create_from_denormalized);
}

// The Spark bodies of the recommender dataset's members.
datasets::RecommenderMembers spark_members() {
    datasets::RecommenderMembers members;
    ZQ_RECOMMENDER_MEMBERS_NAMED_ALIKE(ZQ_BODY_OF_ITS_NAME, members)
    members.id = &identifier;
    // The id and the name are assigned by hand because their functions, identifier and
    // dataset_name, are not called like the members they fill.
    members.name = &dataset_name;
    return members;
}

// Both type parameters are the Spark DataFrame.
datasets::TypeArguments spark_types(nb::handle frame) {
    nb::dict names = datasets::recommender_model_names();
    // Ties the name "DataFrame", used for both type parameters below, to the Spark class passed
    // in.
    names["DataFrame"] = frame;
    return {datasets::BackEnd::spark, "DataFrame", "DataFrame", names};
}

}  // namespace

ZQ_MODULE(init_spark_datasets_base_spark_recommender_dataset,
          "zorq_quorvel.spark.datasets.base_spark_recommender_dataset") {
    from_import(m, "zorq_quorvel.core.datasets.abstract_recommender_dataset",
                {"AbstractRecommenderDataset", "RecommenderDataSegment", "RecommenderDatasetBackend"});
    m.attr("SparkDataFrame") = imp("pyspark.sql.dataframe.DataFrame");
    from_import(m, "zorq_quorvel.spark.datasets.utils", {"hash_df"});
    ClassNs ns(m, "SparkRecommenderDataset");
    def_construction(ns);
    nb::object frame = m.attr("SparkDataFrame");
    // The members have to be bound before ns.make turns the namespace into a class.
    datasets::bind_recommender_members(ns, spark_types(frame), spark_members());
    m.attr("SparkRecommenderDataset") =
        ns.make(nb::make_tuple(m.attr("AbstractRecommenderDataset")[nb::make_tuple(frame, frame)]));
}

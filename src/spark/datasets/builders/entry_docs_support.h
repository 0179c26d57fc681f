// The help() texts of the Spark builders' one-call operations (`dataset`,
// `datasets` of the simple and the bias builder): what each says of its own
// parameters and errors, with what all four share written once here.
#pragma once

#include <string>

namespace zq::spark::entry_docs {

// What one operation says of itself.
struct EntryDoc {
    const char *summary;        // the first line
    const char *parameters;     // its own parameter entries, in help()'s layout
    bool split_at_random;       // `dataset`: the weights and seed of the random split
    bool one_frame;             // `dataset` takes one frame, `datasets` up to three
    const char *dataset_error;  // when DatasetError is raised, after "A role "
};

// The whole text: summary, parameters (the operation's own, the date
// conversion, the random split's for `dataset`, the name and the announcement), the
// configuration section the missing arguments come from, and the errors.
inline std::string entry_doc(const EntryDoc &doc) {
    std::string text = std::string(doc.summary) + "\n\nParameters\n----------\n" + doc.parameters;
    text += "    convert_date_cols=False, datetime_format=\"\"\n"
            "        Whether the date_col columns are turned into time stamps (Spark's\n"
            "        to_timestamp, with the pattern datetime_format when one is given).\n";
    if (doc.split_at_random)
        text += "    train_valid_test_splits=(0.8, 0.2, 0.0), random_seed=2\n"
                "        The weights and seed of Spark's random split: the sizes of the splits\n"
                "        are near the weights, not exact (Spark draws each row on its own).\n";
    text += "    name=None, register_creation=True\n"
            "        The dataset's name; whether DATASET_CREATED is announced.\n"
            "\n"
            "Missing arguments come from the configuration section \"dataset\".\n"
            "\n"
            "Raises\n"
            "------\n"
            "    TypeError\n";
    text += doc.one_frame ? "        `features` is no Spark DataFrame.\n" : "        A frame given is no Spark DataFrame.\n";
    text += std::string("    DatasetError\n        A role ") + doc.dataset_error + "\n";
    return text;
}

}  // namespace zq::spark::entry_docs

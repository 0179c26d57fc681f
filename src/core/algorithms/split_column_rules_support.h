// What a drift tree's rules say of its columns, read at a node of the native
// split search from sets of the names the rules look in, where those rules
// are the package's own: a look-up in place of a scan of a list for every
// column of every node (the scans made the search's cost grow with the cube
// of the columns).
#pragma once

#include "host/host.h"

#include <optional>

namespace zq::trees {

class ColumnRules {
public:
    // `y_columns`: the comparison frame's column names; the other three: the
    // package's own is_split_feature of the drift tree, and is_categorical
    // and is_continuous of the base tree.
    ColumnRules(nb::handle tree, nb::handle y_columns, nb::handle own_is_split_feature, nb::handle own_is_categorical,
                nb::handle own_is_continuous);
    // Whether the tree splits on `feature` (is_split_feature), and as a
    // category (is_categorical) or a number (is_continuous); a feature no
    // rule can name is refused. Nothing where the tree's rules must be asked
    // (rules of its own, or names that cannot be hashed).
    std::optional<bool> scored(nb::handle feature, bool &categorical) const;
    // The feature's first place among the comparison's columns, -1 where it
    // has none; nothing where the list must be searched.
    std::optional<Py_ssize_t> y_place(nb::handle feature) const;

private:
    bool native_ = false;
    nb::object split_on_, categorical_, continuous_, score_feature_;
    nb::dict y_places_;
};

}  // namespace zq::trees

// zorq_quorvel.engine.utils.dot_to_json as C++: the lineage graph's JSON.
#pragma once

#include "host/host.h"

namespace zq::lineage_json {

// generate_json_lineage(dot_lineage, indent): numbers the graph's objects and
// edges ("_gvid", written into the graph) and returns the JSON text.
nb::object generate_json_lineage(nb::handle graph, nb::handle indent);

}  // namespace zq::lineage_json

// zorq_quorvel.core.charting as C++: the chart summaries of a dataset (the
// module and its work are declared below the store's handlers, in
// core/db/chart_summaries_support.h).
#pragma once

#include "core/db/chart_summaries_support.h"
#include "host/host.h"

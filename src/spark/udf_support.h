// Scalar pandas UDFs for code that runs on the Spark executors. The body is
// a module-level native function (bound to its broadcast inputs with
// functools.partial), which pickles by module and name, so the workers
// import it from the extension; its UDF type is given explicitly.
#pragma once

#include "host/host.h"

namespace zq {
namespace spark {

// pandas_udf(body, returnType=return_type, functionType=SCALAR), with the
// library's advice to use type hints instead silenced.
inline nb::object scalar_pandas_udf(nb::handle body, const char *return_type) {
    nb::object guard = imp("warnings.catch_warnings")();
    guard.attr("__enter__")();
    nb::object udf;
    try {
        kw_call(imp("warnings.simplefilter"), {nb::str("ignore")}, {{"category", imp("builtins.UserWarning")}});
        udf = kw_call(imp("pyspark.sql.functions.pandas_udf"), {body},
                      {{"returnType", nb::str(return_type)},
                       {"functionType", imp("pyspark.sql.functions.PandasUDFType").attr("SCALAR")}});
    } catch (...) {
        guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return udf;
}

}  // namespace spark
}  // namespace zq

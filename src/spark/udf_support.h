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
    return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) {
        kw_call(imp("warnings.simplefilter"), {nb::str("ignore")}, {{"category", imp("builtins.UserWarning")}});
        return kw_call(imp("pyspark.sql.functions.pandas_udf"), {body},
                       {{"returnType", nb::str(return_type)},
                        {"functionType", imp("pyspark.sql.functions.PandasUDFType").attr("SCALAR")}});
    });
}

}  // namespace spark
}  // namespace zq

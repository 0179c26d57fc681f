// The stores' time stamps: the current time in UTC without a time zone
// (naive UTC, as the stores have always kept it), read from a time-zone-aware
// clock, since datetime.utcnow is deprecated from CPython 3.12 on.
#pragma once

#include "host/host.h"
#include "host/made_once.h"

namespace zq {

// datetime.now(timezone.utc).replace(tzinfo=None)
inline nb::object utc_now_naive() {
    nb::object aware = imp("datetime.datetime").attr("now")(imp("datetime.timezone").attr("utc"));
    return kw_call(aware.attr("replace"), {}, {{"tzinfo", nb::none()}});
}

// utc_now_naive as a Python callable, for column defaults (made once).
inline const nb::object &utc_now_naive_function() {
    static nb::object *slot = nullptr;
    return made_once(slot, [] {
        return fn(nb::handle(), "utc_now", Sig{}, [] { return utc_now_naive(); },
                  FnInfo{"zorq_quorvel.core.db.models", "utc_now",
                         "The current time in UTC without a time zone, the stores' time stamp."});
    });
}

}  // namespace zq

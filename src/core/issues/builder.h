// The parts every record builder of the issues package shares: __init__ that
// resets, one-value setters that return the builder for chaining, and build()
// that makes the record from the builder's attributes.
#pragma once

#include "host/host.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace zq::issues {

// def __init__(self): self.reset()
inline void init_by_reset(ClassNs &b) {
    b.method("__init__", Sig().self(), [](Args &a) {
        a[0].attr("reset")();
        return nb::none();
    });
}

// def <method>(self, <param>: <ann>): self.<attr> = <param>; return self
// (no annotation when `ann` is null)
struct Setter {
    const char *method, *param, *ann, *attr;
};

inline void setters(ClassNs &b, std::initializer_list<Setter> list) {
    for (const Setter &s : list) {
        const char *attr = s.attr;
        Sig sig = Sig().self();
        if (s.ann)
            sig.at(s.param, s.ann);
        else
            sig.a(s.param);
        b.method(s.method, std::move(sig), [attr](Args &a) {
            a[0].attr(attr) = a[1];
            return a[0];
        });
    }
}

// def build(self) -> "<record>": <record>(field=self.<attr>, ...), the record
// class read from module `m` at call time
inline void build_from(ClassNs &b, nb::handle m, const char *record,
                       std::initializer_list<std::pair<const char *, const char *>> field_attr) {
    std::vector<std::pair<const char *, const char *>> fields(field_attr);
    nb::object mod = nb::borrow(m);
    b.method("build", Sig().self().returns(nb::str(record)), [mod, record, fields](Args &a) {
        nb::object self = a[0];
        nb::dict kw;
        for (const auto &f : fields) kw[f.first] = self.attr(f.second);
        return call_kw(mod.attr(record), nb::tuple(), kw);
    });
}

}  // namespace zq::issues

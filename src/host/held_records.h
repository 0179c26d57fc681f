// A record (a struct with named fields) kept as a Python object: a capsule
// that shares the record, so a table kept in a Python dictionary (keyed by
// Python values, in their insertion order) holds named fields rather than
// tuples read by position.
#pragma once

#include "host/host.h"

#include <memory>

namespace zq {

template <class Record>
nb::capsule record_capsule(std::shared_ptr<Record> record) {
    auto *kept = new std::shared_ptr<Record>(std::move(record));
    return nb::capsule(kept, [](void *held) noexcept { delete static_cast<std::shared_ptr<Record> *>(held); });
}

// The record of a capsule made by record_capsule (null for another object).
template <class Record>
std::shared_ptr<Record> capsule_record(nb::handle held) {
    if (!nb::isinstance<nb::capsule>(held)) return nullptr;
    return *static_cast<const std::shared_ptr<Record> *>(nb::borrow<nb::capsule>(held).data());
}

}  // namespace zq

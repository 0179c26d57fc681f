// The checksums of the pandas datasets, made on first read.
//
// Hashing every row of every part is most of the work of building a dataset,
// and many datasets never have their checksums read. So a dataset records at
// its construction the parts it hashes (the very objects it holds then, no
// copy) and hashes them when a checksum is first read. The checksums live in
// the instance's own entries `_checksum` (a dictionary made at construction
// and filled in place, so every holder of it sees the values) and
// `_overall_checksum`; the class reads them through properties of the same
// names, which hash the recorded parts first. Readers: `checksum`,
// `overall_checksum`, `get_dataset_checksum`, the two private names, and a
// bias dataset's `history`, whose entry for the dataset holds its checksum
// dictionary.
#pragma once

#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/utils.h"
#include "host/host.h"

#include <vector>

namespace zq::pandas_datasets {

// The checksum total reduced to its low 128 bits.
inline nb::object low128(nb::handle total) {
    nb::object mask = checked(PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10));
    return checked(PyNumber_And(total.ptr(), mask.ptr()));
}

// Lower-case hexadecimal text without prefix or leading zeros ("0" for zero).
inline nb::object hex_text(nb::handle value) { return imp("builtins.format")(value, "x"); }

// The integer checksum of one part (a frame), by the dataset module's
// hash_pandas_df read at call time.
inline nb::object part_hash(const PackageModule &module, nb::handle part) {
    nb::object hash = replaceable(module, "hash_pandas_df",
                                  "a dataset hashes its parts with the hash_pandas_df its module binds, which tests "
                                  "rebind to count or refuse the hashing");
    return imp("builtins.int")(hash(part));
}

// The row-content hash of the dataset utilities, read from their module at
// the call.
inline nb::object hash_frame(nb::handle df) {
    nb::object hash = replaceable(datasets::utils_module, "hash_pandas_df",
                                  "the time-series, recommender and embeddings datasets hash with the utilities' "
                                  "hash_pandas_df as bound at the call, which tests replace to fix or refuse the "
                                  "hashing");
    return hash(df);
}

// One part to hash: its key in the checksum dictionary and the frame or
// series (hashed as its one-column frame).
struct ChecksumPart {
    const char *key;
    nb::object part;
    bool series;
};

inline const char *kPendingChecksums = "_checksum_parts";

inline nb::dict instance_entries(nb::handle self) { return nb::borrow<nb::dict>(self.attr("__dict__")); }

// The checksum dictionary the instance holds, never hashing.
inline nb::dict stored_checksums(nb::handle self) {
    return nb::borrow<nb::dict>(instance_entries(self)["_checksum"]);
}

// The dataset module a record of parts names (by its dotted name, which a
// pickled dataset keeps).
inline const PackageModule &checksum_module(const std::string &name) {
    for (const PackageModule *module : {&simple_dataset_module, &bias_dataset_module})
        if (name == module->name()) return *module;
    raise_value_error("The checksum parts of this dataset name no pandas dataset module: '" + name + "'.");
}

// Records the parts to hash, in the order of the checksum dictionary, by the
// `hash_pandas_df` of `module` (read when the hashing happens). The
// dictionary starts empty.
inline void defer_checksums(nb::handle self, const PackageModule &module, const std::vector<ChecksumPart> &parts) {
    nb::list recorded;
    for (const ChecksumPart &part : parts)
        recorded.append(nb::make_tuple(nb::str(part.key), part.part, nb::bool_(part.series)));
    nb::dict entries = instance_entries(self);
    entries["_checksum"] = nb::dict();
    entries["_overall_checksum"] = nb::str("");
    entries[kPendingChecksums] = nb::make_tuple(nb::str(module.name()), recorded);
}

// Hashes the recorded parts, when there are any, into the checksum
// dictionary and the overall checksum (the low 128 bits of their sum, in
// lower-case hexadecimal). Until every part is hashed the record stays, so a
// failed hash is tried again (and raises again) at the next read.
inline void fill_checksums(nb::handle self) {
    nb::dict entries = instance_entries(self);
    if (!entries.contains(kPendingChecksums)) return;
    nb::object pending = entries[kPendingChecksums];
    if (pending.is_none()) return;
    const PackageModule &module = checksum_module(nb::cast<std::string>(pending[0]));
    nb::dict checksums = stored_checksums(self);
    nb::object total = nb::int_(0);
    for (nb::handle recorded : pending[1]) {
        nb::object part = recorded[1];
        if (truthy(recorded[2])) part = part.attr("to_frame")();
        nb::object digest = part_hash(module, part);
        total = total + digest;
        checksums[recorded[0]] = hex_text(digest);
    }
    entries["_overall_checksum"] = hex_text(low128(total));
    entries[kPendingChecksums] = nb::none();
}

// The instance's entry `name` (`_checksum` or `_overall_checksum`), hashed
// first when parts are waiting.
inline nb::object checksum_entry(nb::handle self, const char *name) {
    fill_checksums(self);
    nb::dict entries = instance_entries(self);
    if (!entries.contains(name))
        raise(nb::handle(PyExc_AttributeError),
              "'" + zq::str(self.type().attr("__name__")) + "' object has no attribute '" + name + "'");
    return entries[name];
}

}  // namespace zq::pandas_datasets

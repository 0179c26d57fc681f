// Module zorq_quorvel.core.datasets.dataprofile: the records in which a dataset
// describes its columns -- one FeatureDataProfile per feature (and, optionally,
// per segment condition) collected in one DataProfile per dataset.
#include "core/datasets/dataprofile.h"
#include "host/host.h"
#include "host/text.h"

using namespace zq;

namespace {

// The key of a feature profile: (feature, condition).
nb::tuple profile_key(nb::handle self) { return tup({self.attr("feature"), self.attr("condition")}); }

// One entry of a profile list against a new profile, by the list's membership
// test (the same object, or an equal one). When both are plain profiles whose
// class still has the equality defined here, that equality amounts to the
// new key tuple compared with the entry's, element by element (the new
// profile's element on the left); this is done directly on the fields, which
// spares the detour through two __eq__ calls and two key tuples per entry.
// `feature` and `condition` are the new profile's fields.
bool entry_matches(PyObject *entry, PyObject *added, PyObject *cls, bool plain, PyObject *feature,
                   PyObject *condition) {
    static PyObject *const feature_name = PyUnicode_InternFromString("feature");
    static PyObject *const condition_name = PyUnicode_InternFromString("condition");
    if (entry == added) return true;
    if (!plain || (PyObject *)Py_TYPE(entry) != cls) {
        int equal = PyObject_RichCompareBool(entry, added, Py_EQ);
        if (equal < 0) throw nb::python_error();
        return equal == 1;
    }
    nb::object entry_feature = checked(PyObject_GetAttr(entry, feature_name));
    int same = PyObject_RichCompareBool(feature, entry_feature.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same == 0) return false;
    nb::object entry_condition = checked(PyObject_GetAttr(entry, condition_name));
    same = PyObject_RichCompareBool(condition, entry_condition.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

// FeatureDataProfile.__post_init__: the name is tested, never normalised.
void check_feature_name(nb::handle self) {
    if (self.attr("feature").attr("strip")().equal(nb::str("")))
        raise_value_error("The feature data profile must have a non-empty feature name");
}

Py_ssize_t profile_hash(nb::handle self) {
    Py_hash_t hash = PyObject_Hash(profile_key(self).ptr());
    if (hash == -1) throw nb::python_error();
    return (Py_ssize_t)hash;
}

// The key tuple on the left: a tuple declines a non-tuple, so another profile
// answers with its own key, anything else decides for itself.
nb::object profiles_equal(nb::handle self, nb::handle other) {
    return checked(PyObject_RichCompare(profile_key(self).ptr(), other.ptr(), Py_EQ));
}

// DataProfile.add_feature_profile: appends the profile, refused when an
// equal one (same feature and condition) is already there. `profile_class`
// is FeatureDataProfile and `own_equality` the equality defined above, to
// tell whether a profile still compares by it.
void add_feature_profile(nb::handle profile_class, nb::handle own_equality, nb::handle self, nb::handle profile) {
    nb::object profiles = self.attr("feature_profiles");
    bool found = false;
    if (PyList_CheckExact(profiles.ptr())) {
        PyObject *cls = profile_class.ptr();
        const bool plain = (PyObject *)Py_TYPE(profile.ptr()) == cls && profile_class.attr("__eq__").is(own_equality);
        nb::object feature, condition;
        if (plain) {
            feature = profile.attr("feature");
            condition = profile.attr("condition");
        }
        // the size is read again on every step: an entry's own equality may
        // change the list, as with the list's test; the entry is held while
        // it is compared
        for (Py_ssize_t index = 0; !found && index < PyList_GET_SIZE(profiles.ptr()); ++index) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(profiles.ptr(), index));
            found = entry_matches(entry.ptr(), profile.ptr(), cls, plain, feature.ptr(), condition.ptr());
        }
    } else {
        found = py_contains(profiles, profile);
    }
    if (found) raise_value_error("A profile for \"" + message_text(profile.attr("feature")) + "\" already exists.");
    profiles.attr("append")(profile);
}

// A dataclass field with the default (or default factory) `value`.
nb::object field_with(const char *what, nb::handle value) {
    return kw_call(imp("dataclasses.field"), {}, {{what, value}});
}

// dataclasses.make_dataclass(name, fields, namespace=..., frozen=...), placed in module m
nb::object make_record_class(nb::handle m, ClassNs &ns, const char *name, nb::handle fields, bool frozen) {
    nb::dict options;
    options["namespace"] = ns.ns;
    if (frozen) options["frozen"] = true;
    nb::object record_class = call_kw(imp("dataclasses.make_dataclass"), nb::make_tuple(name, fields), options);
    record_class.attr("__module__") = m.attr("__name__");
    return record_class;
}

void def_enums(nb::module_ &m) {
    datasets::feature_type_enum.define(m, make_enum(m, "FeatureType",
                                      {
                                          {"Categorical", nb::int_(1)},
                                          {"Continuous", nb::int_(2)},
                                          {"ID", nb::int_(3)},
                                          {"Date", nb::int_(4)},
                                      }));
    m.attr("DatasetType") = make_enum(m, "DatasetType",
                                      {
                                          {"Base", nb::int_(1)},
                                          {"Comparison", nb::int_(2)},
                                      });
}

// Frozen; equality and hashing look at (feature, condition) only, so the
// statistics never decide whether two profiles are the same entry.
void def_feature_data_profile(nb::module_ &m) {
    nb::object FeatureType = m.attr("FeatureType");
    nb::object nan = imp("numpy.nan");
    ClassNs ns(m, "FeatureDataProfile", "A simple data class to represent a data profile for a feature");
    ns.method("__post_init__", Sig().self(), check_feature_name);
    ns.method("__hash__", Sig().self().returns("int"), profile_hash);
    ns.method("__eq__", Sig().self().at("other", "object").returns("bool"), profiles_equal);
    nb::list fields;
    fields.append(nb::make_tuple("feature", imp("builtins.str")));
    fields.append(nb::make_tuple("type", FeatureType, field_with("default", FeatureType.attr("Continuous"))));
    fields.append(nb::make_tuple("distinct_values", imp("builtins.int"), field_with("default", nb::int_(0))));
    fields.append(nb::make_tuple("minimum", imp("builtins.float"), field_with("default", nan)));
    fields.append(nb::make_tuple("maximum", imp("builtins.float"), field_with("default", nan)));
    fields.append(nb::make_tuple("missing_values", imp("builtins.int"), field_with("default", nb::int_(0))));
    fields.append(nb::make_tuple("missing_values_percentage", imp("builtins.float"), field_with("default", nb::float_(0.0))));
    fields.append(nb::make_tuple("condition", annotation("Optional[str]"), field_with("default", nb::none())));
    datasets::feature_data_profile_class.define(m, make_record_class(m, ns, "FeatureDataProfile", fields, true));
}

void def_data_profile(nb::module_ &m) {
    nb::object FeatureDataProfile = m.attr("FeatureDataProfile");
    nb::object DatasetType = m.attr("DatasetType");
    // the equality defined above, to tell whether the class still uses it
    nb::object own_equality = FeatureDataProfile.attr("__dict__")["__eq__"];
    ClassNs ns(m, "DataProfile", "A simple data class to represent a data profile");
    ns.method("add_feature_profile", Sig().self().a("afeature_profile").ann(FeatureDataProfile),
              [FeatureDataProfile, own_equality](nb::handle self, nb::handle profile) {
                  add_feature_profile(FeatureDataProfile, own_equality, self, profile);
              });
    nb::list fields;
    fields.append(nb::make_tuple("name", imp("builtins.str")));
    fields.append(nb::make_tuple("type", DatasetType, field_with("default", DatasetType.attr("Base"))));
    fields.append(nb::make_tuple("hash", imp("builtins.str"), field_with("default", nb::str(""))));
    fields.append(nb::make_tuple("feature_profiles", imp("typing.List")[FeatureDataProfile],
                                 field_with("default_factory", imp("builtins.list"))));
    datasets::data_profile_class.define(m, make_record_class(m, ns, "DataProfile", fields, false));
}

}  // namespace

ZQ_MODULE(init_core_datasets_dataprofile, "zorq_quorvel.core.datasets.dataprofile") {
    def_enums(m);
    def_feature_data_profile(m);
    def_data_profile(m);
}

// Module zorq_quorvel.core.datasets.dataprofile: the records in which a dataset
// describes its columns -- one FeatureDataProfile per feature (and, optionally,
// per segment condition) collected in one DataProfile per dataset.
#include "host/host.h"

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
        int r = PyObject_RichCompareBool(entry, added, Py_EQ);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    nb::object f = checked(PyObject_GetAttr(entry, feature_name));
    int r = PyObject_RichCompareBool(feature, f.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    if (r == 0) return false;
    nb::object c = checked(PyObject_GetAttr(entry, condition_name));
    r = PyObject_RichCompareBool(condition, c.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object field_with(const char *what, nb::handle value) {
    return kw_call(imp("dataclasses.field"), {}, {{what, value}});
}

}  // namespace

ZQ_MODULE(init_core_datasets_dataprofile, "zorq_quorvel.core.datasets.dataprofile") {
    nb::object typing = imp("typing");
    nb::object np = imp("numpy");

    nb::object FeatureType = make_enum(m, "FeatureType",
                                       {
                                           {"Categorical", nb::int_(1)},
                                           {"Continuous", nb::int_(2)},
                                           {"ID", nb::int_(3)},
                                           {"Date", nb::int_(4)},
                                       });
    m.attr("FeatureType") = FeatureType;

    nb::object DatasetType = make_enum(m, "DatasetType",
                                       {
                                           {"Base", nb::int_(1)},
                                           {"Comparison", nb::int_(2)},
                                       });
    m.attr("DatasetType") = DatasetType;

    nb::object make_dataclass = imp("dataclasses.make_dataclass");
    nb::object str_t = imp("builtins.str"), int_t = imp("builtins.int"), float_t = imp("builtins.float");

    // ---------------------------------------------------------- FeatureDataProfile
    // Frozen; equality and hashing look at (feature, condition) only, so the
    // statistics never decide whether two profiles are the same entry.
    ClassNs fp(m, "FeatureDataProfile", "A simple data class to represent a data profile for a feature");
    fp.method("__post_init__", Sig().self(), [](Args &a) -> nb::object {
        // the name is tested, never normalised
        nb::object stripped = a[0].attr("feature").attr("strip")();
        if (py_eq(stripped, nb::str("")))
            raise_value_error("The feature data profile must have a non-empty feature name");
        return nb::none();
    });
    fp.method("__hash__", Sig().self().returns("int"), [](Args &a) -> nb::object {
        Py_hash_t h = PyObject_Hash(profile_key(a[0]).ptr());
        if (h == -1) throw nb::python_error();
        return nb::int_((Py_ssize_t)h);
    });
    fp.method("__eq__", Sig().self().at("other", "object").returns("bool"), [](Args &a) -> nb::object {
        // the key tuple on the left: a tuple declines a non-tuple, so another
        // profile answers with its own key, anything else decides for itself
        return checked(PyObject_RichCompare(profile_key(a[0]).ptr(), a[1].ptr(), Py_EQ));
    });

    nb::list fp_fields;
    fp_fields.append(nb::make_tuple("feature", str_t));
    fp_fields.append(nb::make_tuple("type", FeatureType, field_with("default", FeatureType.attr("Continuous"))));
    fp_fields.append(nb::make_tuple("distinct_values", int_t, field_with("default", nb::int_(0))));
    fp_fields.append(nb::make_tuple("minimum", float_t, field_with("default", np.attr("nan"))));
    fp_fields.append(nb::make_tuple("maximum", float_t, field_with("default", np.attr("nan"))));
    fp_fields.append(nb::make_tuple("missing_values", int_t, field_with("default", nb::int_(0))));
    fp_fields.append(nb::make_tuple("missing_values_percentage", float_t, field_with("default", nb::float_(0.0))));
    fp_fields.append(nb::make_tuple("condition", annotation("Optional[str]"), field_with("default", nb::none())));
    nb::dict fp_kw;
    fp_kw["namespace"] = fp.ns;
    fp_kw["frozen"] = true;
    nb::object FeatureDataProfile = call_kw(make_dataclass, nb::make_tuple("FeatureDataProfile", fp_fields), fp_kw);
    FeatureDataProfile.attr("__module__") = m.attr("__name__");
    m.attr("FeatureDataProfile") = FeatureDataProfile;

    // ---------------------------------------------------------- DataProfile
    ClassNs dp(m, "DataProfile", "A simple data class to represent a data profile");
    // the equality defined above, to tell whether the class still uses it
    nb::object profile_eq = FeatureDataProfile.attr("__dict__")["__eq__"];
    dp.method("add_feature_profile", Sig().self().a("afeature_profile").ann(FeatureDataProfile),
              [FeatureDataProfile, profile_eq](Args &a) -> nb::object {
                  nb::object profiles = a[0].attr("feature_profiles");
                  bool found;
                  if (PyList_CheckExact(profiles.ptr())) {
                      PyObject *cls = FeatureDataProfile.ptr();
                      const bool plain = (PyObject *)Py_TYPE(a[1].ptr()) == cls &&
                                         FeatureDataProfile.attr("__eq__").is(profile_eq);
                      nb::object feature, condition;
                      if (plain) {
                          feature = a[1].attr("feature");
                          condition = a[1].attr("condition");
                      }
                      found = false;
                      // the size is read again on every step: an entry's own
                      // equality may change the list, as with the list's test
                      for (Py_ssize_t i = 0; !found && i < PyList_GET_SIZE(profiles.ptr()); ++i) {
                          nb::object entry = nb::borrow(PyList_GET_ITEM(profiles.ptr(), i));
                          found = entry_matches(entry.ptr(), a[1].ptr(), cls, plain, feature.ptr(), condition.ptr());
                      }
                  } else {
                      found = py_contains(profiles, a[1]);
                  }
                  if (found)
                      raise_value_error("A profile for \"" + str(a[1].attr("feature")) + "\" already exists.");
                  profiles.attr("append")(a[1]);
                  return nb::none();
              });

    nb::list dp_fields;
    dp_fields.append(nb::make_tuple("name", str_t));
    dp_fields.append(nb::make_tuple("type", DatasetType, field_with("default", DatasetType.attr("Base"))));
    dp_fields.append(nb::make_tuple("hash", str_t, field_with("default", nb::str(""))));
    dp_fields.append(nb::make_tuple("feature_profiles", typing.attr("List")[FeatureDataProfile],
                                    field_with("default_factory", imp("builtins.list"))));
    nb::dict dp_kw;
    dp_kw["namespace"] = dp.ns;
    nb::object DataProfile = call_kw(make_dataclass, nb::make_tuple("DataProfile", dp_fields), dp_kw);
    DataProfile.attr("__module__") = m.attr("__name__");
    m.attr("DataProfile") = DataProfile;
}

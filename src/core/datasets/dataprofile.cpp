// Module zorq_quorvel.core.datasets.dataprofile: the records in which a dataset
// describes its columns -- one FeatureDataProfile per feature (and, optionally,
// per segment condition) collected in one DataProfile per dataset.
#include "host/host.h"

using namespace zq;

namespace {

// The key of a feature profile: (feature, condition).
nb::tuple profile_key(nb::handle self) { return tup({self.attr("feature"), self.attr("condition")}); }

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
    fp_fields.append(nb::make_tuple("condition", T("Optional[str]"), field_with("default", nb::none())));
    nb::dict fp_kw;
    fp_kw["namespace"] = fp.ns;
    fp_kw["frozen"] = true;
    nb::object FeatureDataProfile = call_kw(make_dataclass, nb::make_tuple("FeatureDataProfile", fp_fields), fp_kw);
    FeatureDataProfile.attr("__module__") = m.attr("__name__");
    m.attr("FeatureDataProfile") = FeatureDataProfile;

    // ---------------------------------------------------------- DataProfile
    ClassNs dp(m, "DataProfile", "A simple data class to represent a data profile");
    dp.method("add_feature_profile", Sig().self().a("afeature_profile").ann(FeatureDataProfile),
              [](Args &a) -> nb::object {
                  nb::object profiles = a[0].attr("feature_profiles");
                  if (py_contains(profiles, a[1]))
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

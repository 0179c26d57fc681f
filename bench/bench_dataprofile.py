"""Adding feature profiles one by one to a data profile, as a producer does
(one profile per feature and segment): add_feature_profile against the plain
list-membership form of the same duplicate test (`profile in list`, which asks
the profiles' own equality once per entry). Both build the same list."""


def run(best_of, report):
    from zorq_quorvel.core.datasets.dataprofile import DataProfile, FeatureDataProfile

    for n in (1_000, 3_000):
        profiles = [
            FeatureDataProfile(feature=f"feature_{i % 50}", condition=None if i < 50 else f"group == {i // 50}")
            for i in range(n)
        ]

        def ours():
            d = DataProfile(name="bench")
            for p in profiles:
                d.add_feature_profile(p)
            return d.feature_profiles

        def plain():
            out = []
            for p in profiles:
                if p in out:
                    raise ValueError(f'A profile for "{p.feature}" already exists.')
                out.append(p)
            return out

        assert ours() == plain()
        report(f"add_feature_profile, {n:,} profiles", best_of(ours, repeat=3), best_of(plain, repeat=1))

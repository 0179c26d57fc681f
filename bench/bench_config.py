"""Configuration decorators and group ranking against plain-Python references."""
import dataclasses
import functools
import inspect
import json
import math
import random

import numpy as np


class _RecordEncoder(json.JSONEncoder):
    def default(self, o):
        if dataclasses.is_dataclass(o):
            return dataclasses.asdict(o)
        return super().default(o)


def _reference_decorator(section_name, state):
    """The same argument filling and recording, written in plain Python."""

    def inner(fn):
        sig = inspect.signature(fn)
        arg_names = sig.parameters.keys()

        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            argv = dict(zip(arg_names, args))
            argv.update(kwargs)
            missing = [n for n in arg_names if n not in argv]
            config = state["config"][-1] if state["config"] else None
            default_params = None
            if config is not None and missing and section_name in config:
                default_params = config[section_name]
                for n in missing:
                    if n in default_params:
                        argv[n] = default_params[n]
            actual = dict(argv)
            actual.pop("self", None)
            actual.pop("cls", None)
            for n in arg_names:
                if n not in actual and sig.parameters[n].default is not inspect.Parameter.empty:
                    actual[n] = sig.parameters[n].default
            for n in arg_names:
                if n in actual:
                    try:
                        text = json.dumps(actual[n], cls=_RecordEncoder)
                    except (TypeError, OverflowError):
                        del actual[n]
                        continue
                    if text == "null" and default_params is not None and n not in default_params:
                        del actual[n]
            state["records"][section_name] = actual
            state["names"].append(section_name)
            try:
                return fn(**argv)
            finally:
                state["names"].pop()

        return wrapper

    return inner


def run(best_of, report):
    from zorq_quorvel.core import config, utils

    def scan(model, threshold=0.5, features=None, limit=100, name="scan", verbose=False):
        return threshold

    doc = {"scan": {"threshold": 0.7, "features": ["a", "b"], "limit": 10}}
    config._current_config.append(doc)
    try:
        ours = config.use_config_section_for_missing_args("scan")(scan)
        state = {"config": [doc], "records": {}, "names": []}
        ref = _reference_decorator("scan", state)(scan)
        model = object()
        assert ours(model) == ref(model) == 0.7
        assert config._current_overriden_config["scan"] == state["records"]["scan"]
        n = 2000
        t_ours = best_of(lambda: [ours(model) for _ in range(n)])
        t_ref = best_of(lambda: [ref(model) for _ in range(n)])
        report("use_config_section_for_missing_args, 2000 calls", t_ours, t_ref)
    finally:
        config._current_config.remove(doc)

    rng = random.Random(0)
    groups = {f"g{i}": (math.nan if rng.random() < 0.05 else rng.uniform(-50, 50)) for i in range(50_000)}

    def flag_ref(metric_group, cutoff):
        kept = {k: v for k, v in metric_group.items() if not np.isnan(v)}
        size = int(len(kept) * cutoff)
        top = sorted(kept, key=kept.get, reverse=True)[:size]
        return [k for k in top if kept[k] > 0]

    assert utils.flag_biased_groups(groups, 0.3) == flag_ref(groups, 0.3)
    t_ours = best_of(lambda: utils.flag_biased_groups(groups, 0.3))
    t_ref = best_of(lambda: flag_ref(groups, 0.3))
    report("flag_biased_groups, 50k groups", t_ours, t_ref)

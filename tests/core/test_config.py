import dataclasses
import enum
import inspect
import json
import pathlib
import re
import typing

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.config as config
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.config import (
    INSTANCE_MAPPINGS,
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    _build_actual_config,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
    zorq_config,
    zorq_pipeline_details,
)

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
BIAS = {
    "protected": "sex",
    "privileged": "Male",
    "unprivileged": "Female",
    "positive_outcome_label": 1,
    "negative_outcome_label": 0,
}


@pytest.fixture(autouse=True)
def clean_state():
    """Every test starts and ends with empty stacks (the state is process-wide)."""
    stacks = [config._current_config, config._current_scan_names, config._current_pipeline_and_run_ids]
    for s in stacks:
        s.clear()
    config._current_overriden_config.clear()
    yield
    for s in stacks:
        s.clear()
    config._current_overriden_config.clear()


# ---------------------------------------------------------------- module shape


def test_module_state_and_names():
    assert config.__doc__ == "\nArgument configuration\n"
    assert isinstance(config._current_config, list)
    assert isinstance(config._current_scan_names, list)
    assert isinstance(config._current_pipeline_and_run_ids, list)
    assert isinstance(config._current_overriden_config, dict)
    assert config.__annotations__["_current_pipeline_and_run_ids"] == typing.List[PipelineDetails]
    assert INSTANCE_MAPPINGS == {"bias_params": BiasParams}
    assert isinstance(config.FuncT, typing.TypeVar)
    assert config.FuncT.__name__ == "FuncT"
    assert config.FuncT.__bound__ == typing.Callable[..., typing.Any]


def test_signatures_and_docs():
    sig = inspect.signature
    # compared as annotations: the text of pathlib.Path differs from 3.13 on
    src = sig(zorq_config).parameters["src"]
    assert list(sig(zorq_config).parameters) == ["src"] and src.annotation == typing.Union[str, pathlib.Path]
    assert sig(zorq_pipeline_details).parameters["run_id"].default is None
    assert sig(zorq_pipeline_details).return_annotation == typing.Generator[PipelineDetails, None, None]
    assert sig(load_config).return_annotation == typing.Dict
    assert sig(get_function_config).return_annotation == typing.Optional[typing.Dict]
    assert sig(get_pipeline_details).return_annotation == typing.Optional[PipelineDetails]
    assert sig(clear_config).return_annotation is inspect.Signature.empty
    assert load_config.__doc__ == "Load a configuration"
    assert use_config_for_missing_args.__doc__ == (
        "Decorate a function so that if it is called with missing parameters, we can\n"
        "    retrieve them from the currently loaded configuration"
    )
    assert use_config_section_for_missing_args.__doc__.endswith(
        "\n    retrieve them from the specified section in the currently loaded configuration"
    )
    assert list(sig(_build_actual_config).parameters) == [
        "function_sig", "arg_names", "current_wrapped_args", "default_params"]


# ---------------------------------------------------------------- documents


def test_nested_blocks_restore_the_outer_document(tmp_json):
    a, b = tmp_json({"doc": "a"}, "a.json"), tmp_json({"doc": "b"}, "b.json")
    assert get_config() is None
    with zorq_config(a) as target:
        assert target is None
        assert get_config() == {"doc": "a"}
        with zorq_config(str(b)):
            assert get_config() == {"doc": "b"}
        assert get_config() == {"doc": "a"}
    assert get_config() is None
    assert config._current_config == []


def test_load_config_returns_the_pushed_object(tmp_json):
    p = tmp_json({"x": [1, 2]})
    doc = load_config(p)
    assert doc == {"x": [1, 2]}
    assert get_config() is doc
    again = load_config(p)
    assert again == doc and again is not doc
    assert len(config._current_config) == 2


def test_leaving_a_block_pops_whatever_is_last(tmp_json):
    a, b = tmp_json({"doc": "a"}, "a.json"), tmp_json({"doc": "b"}, "b.json")
    with zorq_config(a):
        load_config(b)
    assert get_config() == {"doc": "a"}


@pytest.mark.parametrize("text, expected", [("[1, 2]", [1, 2]), ("3.5", 3.5), ("{}", {}), ("null", None)])
def test_any_json_value_is_a_document(tmp_path, text, expected):
    p = tmp_path / "c.json"
    p.write_text(text)
    with zorq_config(p):
        assert config._current_config == [expected]
        assert get_config() == expected


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-32"])
def test_documents_in_unicode_encodings(tmp_path, encoding):
    p = tmp_path / "c.json"
    p.write_bytes(json.dumps({"name": "Zoë"}, ensure_ascii=False).encode(encoding))
    assert load_config(p) == {"name": "Zoë"}


@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), (b"{not json", json.JSONDecodeError), (b"\xff\xfe\xfd", UnicodeDecodeError)],
)
def test_unreadable_documents_push_nothing(tmp_path, content, error):
    p = tmp_path / "c.json"
    if content is not None:
        p.write_bytes(content)
    cm = zorq_config(p)  # nothing is read before the block is entered
    with pytest.raises(error):
        with cm:
            pytest.fail("the block body must not run")
    with pytest.raises(error):
        load_config(p)
    assert config._current_config == []


def test_zorq_config_none_looks_for_a_file_named_None(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        with zorq_config(None):
            pass
    (tmp_path / "None").write_text('{"found": true}')
    with zorq_config(None):
        assert get_config() == {"found": True}


def test_exception_in_block_propagates_unchanged_after_cleanup(tmp_json):
    p = tmp_json({"a": 1})
    err = KeyError("boom")
    with pytest.raises(KeyError) as info:
        with zorq_config(p):
            raise err
    assert info.value is err
    assert get_config() is None

    with pytest.raises(ValueError) as info:
        with zorq_pipeline_details("p"):
            raise ValueError("inner")
    assert str(info.value) == "inner"
    assert get_pipeline_details() is None


def test_clear_config_inside_block_makes_exit_fail_with_index_error(tmp_json):
    p = tmp_json({"a": 1})
    with pytest.raises(IndexError):
        with zorq_config(p):
            clear_config()
    # during the handling of the block's own exception as well
    with pytest.raises(IndexError) as info:
        with zorq_config(p):
            clear_config()
            raise RuntimeError("original")
    assert isinstance(info.value.__context__, RuntimeError)


def test_clear_config_touches_only_the_document_stack(tmp_json):
    load_config(tmp_json({"f": {"a": 5}}))

    @use_config_for_missing_args
    def f(a):
        with zorq_pipeline_details("pipe", "r1"):
            clear_config()
            assert get_config() is None
            assert get_pipeline_details() == PipelineDetails("pipe", "r1")
            assert get_function_config() == {"f": {"a": 5}}
        return a

    assert f() == 5
    assert clear_config() is None  # empty stack: nothing to do


def test_the_context_managers_are_contextlib_ones(tmp_json):
    import contextlib

    cm = zorq_config(tmp_json({}))
    assert isinstance(cm, contextlib.AbstractContextManager)
    assert isinstance(cm, contextlib.ContextDecorator)
    assert zorq_config.__wrapped__.__name__ == "zorq_config"

    @zorq_pipeline_details("decorated", run_id="r")
    def inside():
        return get_pipeline_details()

    assert inside() == PipelineDetails("decorated", "r")
    assert get_pipeline_details() is None


def test_a_block_entered_by_hand_and_dropped_is_cleaned_up(tmp_json):
    import gc

    cm = zorq_config(tmp_json({"a": 1}))
    cm.__enter__()
    assert get_config() == {"a": 1}
    del cm
    gc.collect()
    assert get_config() is None


# ---------------------------------------------------------------- pipeline details


def test_pipeline_details_stack():
    with zorq_pipeline_details("outer") as outer:
        assert outer.name == "outer" and UUID_RE.match(outer.run_id)
        assert get_pipeline_details() is outer
        with zorq_pipeline_details("inner", run_id="") as inner:
            assert inner == PipelineDetails(name="inner", run_id="")
            assert get_pipeline_details() is inner
        assert get_pipeline_details() is outer
    assert get_pipeline_details() is None
    with zorq_pipeline_details("outer") as again:
        assert again.run_id != outer.run_id


def test_pipeline_details_exit_tolerates_an_emptied_stack():
    with zorq_pipeline_details("p"):
        config._current_pipeline_and_run_ids.clear()
    assert get_pipeline_details() is None


def test_pipeline_details_is_a_frozen_dataclass():
    d = PipelineDetails("p", "r")
    assert dataclasses.is_dataclass(d)
    assert [f.name for f in dataclasses.fields(PipelineDetails)] == ["name", "run_id"]
    assert repr(d) == "PipelineDetails(name='p', run_id='r')"
    assert d == PipelineDetails(name="p", run_id="r") and hash(d) == hash(PipelineDetails("p", "r"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.name = "q"
    with pytest.raises(TypeError):
        PipelineDetails("p")


# ---------------------------------------------------------------- encoder


def test_encoder():
    assert issubclass(DataclassEnhancedJSONEncoder, json.JSONEncoder)
    enc = DataclassEnhancedJSONEncoder()
    assert json.loads(enc.encode(PipelineDetails("p", "r"))) == {"name": "p", "run_id": "r"}
    nested = {"bp": BiasParams(**BIAS), "list": [PipelineDetails("a", "b")]}
    assert json.loads(json.dumps(nested, cls=DataclassEnhancedJSONEncoder)) == {
        "bp": BIAS, "list": [{"name": "a", "run_id": "b"}]}
    with pytest.raises(TypeError, match="set"):
        enc.encode({1, 2})

    class Sub(DataclassEnhancedJSONEncoder):  # stays a normal encoder class
        def default(self, o):
            if isinstance(o, set):
                return sorted(o)
            return super().default(o)

    assert json.dumps([{2, 1}, PipelineDetails("p", "r")], cls=Sub) == '[[1, 2], {"name": "p", "run_id": "r"}]'


# ---------------------------------------------------------------- function config


def test_function_config_follows_the_innermost_call(tmp_json):
    load_config(tmp_json({}))
    seen = {}

    @use_config_section_for_missing_args("outer")
    def outer(x=1):
        seen["outer_before"] = get_function_config()
        inner(y=2)
        seen["outer_after"] = get_function_config()

    @use_config_section_for_missing_args("inner")
    def inner(y):
        seen["inner"] = get_function_config()

    assert get_function_config() is None
    outer()
    assert seen == {
        "outer_before": {"outer": {"x": 1}},
        "inner": {"inner": {"y": 2}},
        "outer_after": {"outer": {"x": 1}},
    }
    assert get_function_config() is None
    assert config._current_overriden_config == {"outer": {"x": 1}, "inner": {"y": 2}}


def test_function_config_returns_the_record_itself_and_misses_raise_key_error():
    config._current_overriden_config["s"] = record = {"a": 1}
    config._current_scan_names.append("s")
    assert get_function_config()["s"] is record
    config._current_scan_names.append("nowhere")
    with pytest.raises(KeyError, match="nowhere"):
        get_function_config()


# ---------------------------------------------------------------- decorators


def f_example(a, b=2, c=None, **kwargs):
    return dict(a=a, b=b, c=c, **kwargs)


def test_worked_example_use_config_for_missing_args(tmp_json):
    load_config(tmp_json({"f_example": {"b": 5, "extras": {"d": 1, "a": 7}}}))
    wrapped = use_config_for_missing_args(f_example)
    assert wrapped(1) == {"a": 1, "b": 5, "c": None, "d": 1}
    assert config._current_overriden_config["f_example"] == {"a": 1, "b": 5, "extras": {"d": 1}}
    assert list(config._current_overriden_config["f_example"]) == ["a", "b", "extras"]
    assert config._current_scan_names == []


def test_worked_example_use_config_section(tmp_json):
    load_config(tmp_json({"f": {"b": 5, "extras": {"d": 1, "a": 7}}}))
    received = {}

    @use_config_section_for_missing_args("f")
    def f(a, b=2, c=None, **kwargs):
        received.update(a=a, b=b, c=c, kwargs=kwargs, running=get_function_config())

    f(1)
    assert received == {"a": 1, "b": 5, "c": None, "kwargs": {}, "running": {"f": {"a": 1, "b": 5}}}
    assert config._current_overriden_config["f"] == {"a": 1, "b": 5}


def test_decorated_callables_keep_their_identity():
    def target(x: int, y: str = "s") -> str:
        """Doc of target."""

    target.marker = "kept"
    for deco in (use_config_for_missing_args, use_config_section_for_missing_args("sec")):
        w = deco(target)
        assert w.__name__ == "target" and w.__qualname__ == target.__qualname__
        assert w.__module__ == __name__ and w.__doc__ == "Doc of target."
        assert w.__annotations__ == target.__annotations__
        assert w.__wrapped__ is target and w.marker == "kept"
        assert inspect.signature(w) == inspect.signature(target)
    inner = use_config_section_for_missing_args(section_name="sec")
    assert inner.__name__ == "inner"


def test_no_document_records_none_values():
    @use_config_section_for_missing_args("s")
    def f(a, b=None, c=3):
        return a, b, c

    assert f(None) == (None, None, 3)
    assert config._current_overriden_config["s"] == {"a": None, "b": None, "c": 3}


def test_section_of_another_name_is_ignored(tmp_json):
    load_config(tmp_json({"other": {"a": 1}}))

    @use_config_section_for_missing_args("s")
    def f(a=0):
        return a

    assert f() == 0
    assert config._current_overriden_config["s"] == {"a": 0}


def test_caller_arguments_are_never_replaced(tmp_json):
    load_config(tmp_json({"s": {"a": 10, "b": 20, "c": 30}}))

    @use_config_section_for_missing_args("s")
    def f(a, b=None, c=None):
        return a, b, c

    assert f(1, b=None) == (1, None, 30)
    # a None given by the caller is no longer "missing"; the section names b, so it is kept
    assert config._current_overriden_config["s"] == {"a": 1, "b": None, "c": 30}
    assert f(c=3, a=1, b=2) == (1, 2, 3)


def test_document_not_consulted_when_nothing_is_missing(tmp_json, monkeypatch):
    calls = []
    real = config.get_config
    monkeypatch.setattr(config, "get_config", lambda: calls.append(1) or real())
    load_config(tmp_json({"s": {"b": 20}, "g": {"b": 20}}))

    @use_config_section_for_missing_args("s")
    def f(a, b=None):
        return a, b

    @use_config_for_missing_args
    def g(a, b=None, **kw):
        return a, b, kw

    assert f(1, None) == (1, None)
    # no section was used, so the None is written as null and kept
    assert config._current_overriden_config["s"] == {"a": 1, "b": None}
    # a variadic parameter is always "missing", so the section is read
    assert g(1, None) == (1, None, {})
    assert len(calls) == 2  # get_config is called once per call


def test_unknown_section_keys_and_extras(tmp_json):
    load_config(tmp_json({
        "s": {"zzz": 1, "extras": {"b": 2}},
        "g": {"zzz": 1, "extras": {"b": 2, "c": 3}},
    }))

    @use_config_section_for_missing_args("s")
    def s(a=0, b=0, **kw):
        return a, b, kw

    @use_config_for_missing_args
    def g(a=0, b=0, **kw):
        return a, b, kw

    assert s() == (0, 0, {})
    assert g() == (0, 2, {"c": 3})
    # an "extras" entry that fills a parameter is recorded under its own name
    assert config._current_overriden_config["g"] == {"b": 2, "a": 0, "extras": {"c": 3}}


def test_extras_that_is_no_object_or_a_parameter(tmp_json):
    load_config(tmp_json({"g": {"extras": [1, 2]}, "h": {"extras": {"q": 1}}}))

    @use_config_for_missing_args
    def g(**kw):
        return kw

    @use_config_for_missing_args
    def h(extras=None, **kw):
        return extras, kw

    assert g() == {}
    # the callable has a parameter named extras: the section's value fills it and is not spread
    assert h() == ({"q": 1}, {})
    assert config._current_overriden_config["h"] == {"extras": {"q": 1}}


def test_bias_params_from_a_section(tmp_json):
    load_config(tmp_json({"s": {"bias_params": BIAS}}))

    @use_config_section_for_missing_args("s")
    def f(bias_params=None):
        return bias_params

    bp = f()
    assert bp == BiasParams(**BIAS)
    assert config._current_overriden_config["s"] == {"bias_params": bp}
    assert json.dumps(config._current_overriden_config["s"], cls=DataclassEnhancedJSONEncoder) == json.dumps(
        {"bias_params": BIAS})
    # a mapping passed by the caller stays a mapping
    assert f(bias_params=dict(BIAS)) == BIAS


@pytest.mark.parametrize(
    "value", [5, [1, 2], {"protected": "sex"}, dict(BIAS, extra=1)], ids=["number", "list", "missing", "unknown"])
def test_bad_bias_params_fail_before_recording(tmp_json, value):
    load_config(tmp_json({"s": {"bias_params": value}}))

    @use_config_section_for_missing_args("s")
    def f(bias_params=None):
        pytest.fail("must not be called")

    with pytest.raises(TypeError):
        f()
    assert config._current_overriden_config == {} and config._current_scan_names == []


def test_a_section_that_is_not_an_object(tmp_json):
    load_config(tmp_json({"s": 5}))

    @use_config_section_for_missing_args("s")
    def f(a=1):
        return a

    with pytest.raises(TypeError):
        f()
    assert config._current_scan_names == []


def test_unencodable_values_are_passed_but_not_recorded(tmp_json):
    df = pd.DataFrame({"x": [1]})

    @use_config_section_for_missing_args("s")
    def f(frame, n, arr, inf, ok, **kw):
        return frame is df and n == 3

    assert f(df, np.int64(3), np.arange(3), float("inf"), "fine", extra=df)
    # infinity is written by json.dumps; data frames, numpy ints and arrays are not
    record = config._current_overriden_config["s"]
    assert list(record) == ["inf", "ok", "extras"]
    assert record["extras"]["extra"] is df  # keys outside the parameters are not tested


def test_other_encoding_errors_propagate_and_nothing_runs():
    loop = []
    loop.append(loop)

    @use_config_section_for_missing_args("s")
    def f(x):
        pytest.fail("must not be called")

    with pytest.raises(ValueError, match="Circular"):
        f(loop)
    assert "s" not in config._current_overriden_config
    assert config._current_scan_names == []


def test_failures_of_the_call_pop_the_name_and_keep_the_record(tmp_json):
    load_config(tmp_json({"s": {"b": 1}}))

    @use_config_section_for_missing_args("s")
    def f(a, b):
        raise LookupError("inside")

    @use_config_section_for_missing_args("s")
    def g(a, b):
        return a, b

    with pytest.raises(LookupError, match="inside"):
        f(1)
    assert config._current_scan_names == []
    assert config._current_overriden_config["s"] == {"a": 1, "b": 1}
    with pytest.raises(TypeError, match="'a'"):
        g()  # required parameter still missing
    assert config._current_scan_names == []
    assert config._current_overriden_config["s"] == {"b": 1}
    with pytest.raises(TypeError):
        g(1, 2, nope=3)  # keyword the callable does not declare
    assert config._current_scan_names == []


def test_positional_pairing_edge_cases():
    @use_config_section_for_missing_args("s")
    def f(a, b=0):
        return a, b

    @use_config_section_for_missing_args("s")
    def g(a, *args):
        return a, args

    # positionals past the last parameter are dropped; a keyword wins over a positional
    assert f(1, 2, 3, 4) == (1, 2)
    assert f(1, a=9) == (9, 0)
    # a value paired with the name of *args is passed by keyword and refused
    with pytest.raises(TypeError):
        g(1, 2)
    assert config._current_scan_names == []


def test_methods_and_classmethods_bind_and_skip_the_receiver(tmp_json):
    load_config(tmp_json({"scan": {"threshold": 0.7}, "build": {"size": 3}}))

    class Scan:
        @use_config_section_for_missing_args("scan")
        def execute(self, threshold=0.5):
            return self, threshold

        @classmethod
        @use_config_for_missing_args
        def build(cls, size=1):
            return cls, size

    s = Scan()
    assert s.execute() == (s, 0.7)
    assert config._current_overriden_config["scan"] == {"threshold": 0.7}
    assert Scan.build() == (Scan, 3)
    assert config._current_overriden_config["build"] == {"size": 3}
    assert inspect.signature(s.execute) == inspect.signature(lambda threshold=0.5: None)


def test_function_name_is_read_at_call_time_for_the_stack(tmp_json):
    seen = []

    def f():
        try:
            get_function_config()
        except KeyError as e:
            seen.append((list(config._current_scan_names), e.args))

    w = use_config_for_missing_args(f)
    f.__name__ = "renamed"
    w()
    # the record stays under the name of decoration time; the stack gets the current name
    assert config._current_overriden_config == {"f": {}}
    assert seen[0][0] == ["renamed"]
    # the running name has no record of its own, so the lookup fails
    assert seen[0][1] == ("renamed",)
    assert config._current_scan_names == []


def test_native_callables_can_be_decorated(tmp_json):
    from zorq_quorvel.core.utils import split_dataset

    load_config(tmp_json({"split_dataset": {"splits": [0.6, 0.2, 0.2], "random_seed": 3}}))
    w = use_config_for_missing_args(split_dataset)
    tr, va, te = w(list(range(10)))
    assert sorted(tr + va + te) == list(range(10))
    assert config._current_overriden_config["split_dataset"] == {
        "df": list(range(10)), "splits": [0.6, 0.2, 0.2], "random_seed": 3}
    assert inspect.signature(w) == inspect.signature(split_dataset)


def test_decorators_read_module_state_at_call_time(monkeypatch):
    monkeypatch.setitem(config.INSTANCE_MAPPINGS, "pair", lambda x, y: (x, y))
    monkeypatch.setattr(config, "get_config", lambda: {"s": {"pair": {"x": 1, "y": 2}}})

    @use_config_section_for_missing_args("s")
    def f(pair=None):
        return pair

    assert f() == (1, 2)


def test_build_actual_config_directly():
    def f(self, a, b=1, c=None, *args, d=4, **kwargs):
        pass

    sig = inspect.signature(f)
    args = {"self": object(), "cls": int, "a": 1, "zz": 2}
    record = _build_actual_config(
        function_sig=sig, arg_names=list(sig.parameters), current_wrapped_args=args, default_params={"a": 1})
    assert record == {"a": 1, "b": 1, "d": 4, "extras": {"zz": 2}}
    assert list(record) == ["a", "b", "d", "extras"]
    assert "self" in args and "cls" in args  # the input is left as it was
    record = _build_actual_config(sig, list(sig.parameters), {"a": None})
    assert record == {"a": None, "b": 1, "c": None, "d": 4}


class _Colour(enum.Enum):
    RED = 1


class _Level(enum.IntEnum):
    LOW = 1


@dataclasses.dataclass
class _Point:
    x: int
    y: object = None


RECORD_VALUES = {
    "none": None, "true": True, "small": 1, "huge": 2 ** 70, "nan": float("nan"), "text": "t",
    "np_float": np.float64(1.5), "np_int": np.int64(3), "frame": pd.DataFrame({"a": [1]}),
    "array": np.arange(2), "point": _Point(1), "bad_point": _Point(1, object()), "point_class": _Point,
    "colour": _Colour.RED, "level": _Level.LOW, "list": [1, "a"], "bad_list": [object()],
    "tuple": (1, 2), "dict": {"a": 1}, "bad_dict": {"a": {1, 2}}, "str_sub": type("S", (str,), {})("s"),
    "obj": object(), "func": print, "nested_points": [_Point(1, _Point(2, [3.0, {"k": None}]))],
    "deep_bad_point": {"k": [_Point(1, _Point(2, pd.DataFrame()))]}, "int_keys": {1: "a", 2.5: None},
    "tuple_keys": {(1, 2): 1}, "point_of_keys": _Point(1, {(1,): 2}),
}


def test_records_holding_unwritable_values_are_left_out_without_a_copy():
    """A record argument holding a value JSON cannot write (a snapshot holds
    its datasets and model) is left out of the record without
    dataclasses.asdict deep-copying what it holds."""
    copies = []

    class Held:
        def __deepcopy__(self, memo):
            copies.append(self)
            return Held()

    @use_config_section_for_missing_args("s")
    def f(snapshot, n=1):
        return snapshot

    point = _Point(1, [Held()])
    assert f(point) is point
    assert config._current_overriden_config["s"] == {"n": 1}
    assert copies == []


@pytest.mark.parametrize("default_params", [None, {}, {"none": 1}])
def test_record_matches_a_plain_json_encoding(monkeypatch, default_params):
    """The record keeps exactly the values that json.dumps with the encoder accepts."""
    params = [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in RECORD_VALUES]
    sig = inspect.Signature(params)
    names = list(sig.parameters)
    ours = _build_actual_config(sig, names, dict(RECORD_VALUES), default_params)

    expected = {}
    for name, value in RECORD_VALUES.items():
        try:
            text = json.dumps(value, cls=DataclassEnhancedJSONEncoder)
        except (TypeError, OverflowError):
            continue
        if text == "null" and default_params is not None and name not in default_params:
            continue
        expected[name] = value
    assert list(ours) == list(expected)

    # an encoder class put in the module's place is used as it is
    class Strict(DataclassEnhancedJSONEncoder):
        def encode(self, o):
            if isinstance(o, str):
                raise TypeError("no text")
            return super().encode(o)

    monkeypatch.setattr(config, "DataclassEnhancedJSONEncoder", Strict)
    strict = _build_actual_config(sig, names, dict(RECORD_VALUES), default_params)
    assert list(strict) == [n for n in expected if not isinstance(RECORD_VALUES[n], str)]


# ---------------------------------------------------------------- names with lone surrogates


def test_a_mapping_error_names_any_class_as_it_is(monkeypatch):
    record_class = type("Record", (), {"__init__": lambda self, **kw: None, "__module__": "plug\ud800ins"})
    monkeypatch.setitem(config.INSTANCE_MAPPINGS, "item", record_class)
    monkeypatch.setattr(config, "get_config", lambda: {"s": {"item": 5}})

    @use_config_section_for_missing_args("s")
    def f(item=None):
        return item

    with pytest.raises(TypeError) as info:
        f()
    assert str(info.value) == "plug\ud800ins.Record() argument after ** must be a mapping, not int"


def test_the_encoder_hands_other_values_to_the_next_class_in_line():
    class Fallback(json.JSONEncoder):
        def default(self, o):
            return "fallback"

    class Mixed(DataclassEnhancedJSONEncoder, Fallback):
        pass

    assert json.dumps({"x": object()}, cls=Mixed) == '{"x": "fallback"}'
    assert json.dumps(PipelineDetails("p", "r"), cls=Mixed) == '{"name": "p", "run_id": "r"}'
    with pytest.raises(TypeError, match="not JSON serializable"):
        json.dumps(object(), cls=DataclassEnhancedJSONEncoder)

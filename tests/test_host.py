"""The native functions and classes behave as the interpreter's own do."""
import copy
import ctypes
import dataclasses
import functools
import inspect
import pathlib
import pickle
import subprocess
import sys
import weakref

import pytest

import zorq_quorvel
import zorq_quorvel.core
import zorq_quorvel.core.config as config
import zorq_quorvel.core.db
import zorq_quorvel.core.db.events as events
import zorq_quorvel.core.utils as utils
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.config import DataclassEnhancedJSONEncoder, PipelineDetails

PKG = pathlib.Path(zorq_quorvel.__path__[0])
NativeFunction = zorq_quorvel.NativeFunction


def test_native_function_metadata_and_signature():
    f = utils.split_dataset
    assert type(f) is NativeFunction
    assert (f.__name__, f.__qualname__, f.__module__) == ("split_dataset", "split_dataset", "zorq_quorvel.core.utils")
    assert list(inspect.signature(f).parameters) == ["df", "splits", "random_seed"]
    assert inspect.signature(events.handle_event).parameters["args"].kind is inspect.Parameter.VAR_POSITIONAL
    assert repr(f).startswith("<native function split_dataset at 0x")


def call_from_c(function, args, kwargs):
    call = ctypes.pythonapi.PyObject_Call
    call.restype, call.argtypes = ctypes.py_object, [ctypes.py_object] * 3
    return call(function, args, kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: utils.split_dataset(), "split_dataset() missing 3 required positional arguments: "
                                        "'df', 'splits', and 'random_seed'"),
        (lambda: utils.split_dataset(1, 2, 3, 4), "split_dataset() takes 3 positional arguments but 4 were given"),
        (lambda: utils.split_dataset(1, 2, 3, df=1), "split_dataset() got multiple values for argument 'df'"),
        (lambda: utils.load_obj("a", path="b", extra=1), "load_obj() got an unexpected keyword argument 'extra'"),
        (lambda: utils.load_obj("a", path="b", **{"\ud800": 1}),
         "load_obj() got an unexpected keyword argument '\ud800'"),
        # a call made from C may pass keywords that are not text
        (lambda: call_from_c(utils.load_obj, ("a",), {1: 2}), "load_obj() keywords must be strings"),
    ],
)
def test_bad_calls_raise_the_interpreters_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_dict_and_weak_references():
    f = events.remove_global_handler
    f.note = "attached"
    try:
        assert f.__dict__["note"] == "attached"
    finally:
        del f.note
    ref = weakref.ref(f)
    assert ref() is f
    assert f in weakref.WeakSet([f])


def test_functools_wraps_both_ways():
    # a Python wrapper around a native function
    @functools.wraps(utils.split_dataset)
    def py_wrapper(*args, **kwargs):
        return utils.split_dataset(*args, **kwargs)

    assert py_wrapper.__name__ == "split_dataset" and py_wrapper.__wrapped__ is utils.split_dataset
    assert inspect.signature(py_wrapper) == inspect.signature(utils.split_dataset)

    # a native wrapper around a Python function follows __wrapped__ for its signature
    def target(a, b: int = 2, *, c):
        """Target doc."""

    native_wrapper = config.use_config_section_for_missing_args("host")(target)
    assert type(native_wrapper) is NativeFunction
    assert inspect.signature(native_wrapper) == inspect.signature(target)
    assert native_wrapper.__doc__ == "Target doc." and native_wrapper.__annotations__ == {"b": int}
    # an explicitly assigned signature wins
    sig = inspect.Signature([inspect.Parameter("z", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    native_wrapper.__signature__ = sig
    assert inspect.signature(native_wrapper) is sig


def test_binding_as_a_method():
    class Holder:
        remove = events.remove_global_handler
        static = staticmethod(events.remove_global_handler)
        klass = classmethod(events.remove_global_handler)

    h = Holder()
    assert Holder.remove is events.remove_global_handler
    bound = h.remove
    assert bound.__self__ is h and bound.__func__ is events.remove_global_handler
    assert bound() is False  # called with the instance as its argument
    assert h.static(h) is False
    assert Holder.klass() is False
    assert str(inspect.signature(bound)) == "() -> bool"
    # called straight from the instance, and read through the descriptor protocol, as a Python function is
    assert h.remove() is False
    assert Holder.__dict__["remove"].__get__(None, Holder) is events.remove_global_handler
    assert Holder.__dict__["remove"].__get__(h, Holder).__self__ is h
    # an attribute of the instance itself comes first
    h.remove = lambda: "own"
    assert h.remove() == "own"


def test_a_native_error_that_is_not_a_python_one_is_raised_as_nanobind_translates_it():
    from zorq_quorvel import _native_checks

    with pytest.raises(RuntimeError):
        _native_checks.ks_2samp_p_value("not a number", 10, 10)
    # the next call is not disturbed by the translated error
    assert 0.0 <= _native_checks.ks_2samp_p_value(0.5, 10, 10) <= 1.0


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_by_reference(protocol):
    objs = [
        utils.split_dataset,
        config.get_config,
        config.zorq_config,
        DataclassEnhancedJSONEncoder.default,  # a method: dotted qualified name
        events.Events.SCAN_STARTED,
        PipelineDetails("p", "r"),
        BiasParams("sex", "M", "F", 1, 0),
    ]
    back = pickle.loads(pickle.dumps(objs, protocol=protocol))
    for a, b in zip(objs[:5], back[:5]):
        assert a is b
    assert back[5] == objs[5] and back[6] == objs[6]
    assert copy.deepcopy(utils.split_dataset) is utils.split_dataset


def test_pickles_load_in_a_fresh_interpreter():
    payload = pickle.dumps([
        utils.split_dataset,
        DataclassEnhancedJSONEncoder.default,
        PipelineDetails("p", "r"),
        BiasParams("sex", "M", "F", 1, 0),
        events.Events._TEST,
    ])
    script = (
        "import pickle, sys\n"
        "objs = pickle.loads(sys.stdin.buffer.read())\n"
        "import zorq_quorvel.core.utils as u, zorq_quorvel.core.config as c\n"
        "assert objs[0] is u.split_dataset\n"
        "assert objs[1] is c.DataclassEnhancedJSONEncoder.default\n"
        "assert objs[2] == c.PipelineDetails('p', 'r')\n"
        "print(objs[0]([0, 1, 2, 3], (0.5, 1, 0), 0), objs[3].protected, objs[4].value)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], input=payload, capture_output=True, check=True)
    assert out.stdout.decode().strip() == "((), (0, 1, 2, 3), ()) sex test-event"


def test_python_subclasses_of_native_built_records():
    @dataclasses.dataclass(frozen=True)
    class TaggedDetails(PipelineDetails):
        tag: str = "t"

    d = TaggedDetails("p", "r")
    assert dataclasses.asdict(d) == {"name": "p", "run_id": "r", "tag": "t"}
    assert isinstance(d, PipelineDetails)
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.tag = "x"

    class NamedBias(BiasParams):
        def describe(self):
            return f"{self.protected}: {self.privileged} vs {self.unprivileged}"

    b = NamedBias("sex", "M", "F", 1, 0)
    assert b.describe() == "sex: M vs F"
    assert dataclasses.asdict(b) == dataclasses.asdict(BiasParams("sex", "M", "F", 1, 0))
    assert pickle.loads(pickle.dumps(BiasParams("sex", "M", "F", 1, 0))) == BiasParams("sex", "M", "F", 1, 0)

    class LoudEncoder(DataclassEnhancedJSONEncoder):
        def default(self, o):
            if isinstance(o, complex):
                return [o.real, o.imag]
            return super().default(o)

    import json

    assert json.loads(json.dumps([1j, PipelineDetails("a", "b")], cls=LoudEncoder)) == [
        [0.0, 1.0], {"name": "a", "run_id": "b"}]


def test_module_table_and_locations():
    for name in ("zorq_quorvel.core", "zorq_quorvel.core.config", "zorq_quorvel.core.biasparams",
                 "zorq_quorvel.core.utils", "zorq_quorvel.core.db", "zorq_quorvel.core.db.events"):
        assert name in zorq_quorvel._MODULES
    assert isinstance(zorq_quorvel._MODULES, tuple)
    assert pathlib.Path(zorq_quorvel.core.__path__[0]) == PKG / "core"
    assert pathlib.Path(zorq_quorvel.core.db.__path__[0]) == PKG / "core" / "db"
    assert pathlib.Path(zorq_quorvel.core.__file__) == PKG / "core" / "__init__.py"
    assert pathlib.Path(config.__file__) == PKG / "core" / "config.py"
    assert pathlib.Path(events.__file__) == PKG / "core" / "db" / "events.py"
    assert config.__spec__.origin == config.__file__
    assert (PKG / "core" / "sample_data").is_dir()
    # the package folder is the installed one, not the source tree
    assert (PKG / pathlib.Path(zorq_quorvel.__file__).name).exists()


def test_unknown_submodules_are_not_served():
    with pytest.raises(ModuleNotFoundError):
        import zorq_quorvel.core.no_such_module  # noqa: F401


def test_body_that_does_not_match_its_signature_fails_when_built():
    from zorq_quorvel import _native_checks

    probe = _native_checks.function_with_two_parameter_body(["first", "second"])
    assert probe(1, second=2) == (1, 2)
    for names in (["only"], ["a", "b", "c"], []):
        with pytest.raises(TypeError, match="body of 2 parameters but its signature declares"):
            _native_checks.function_with_two_parameter_body(names)

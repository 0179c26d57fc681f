"""The dispatch decorator shared by the metric families."""
import pandas as pd
import pytest

from zorq_quorvel.core.metrics import utils


class Table:
    pass


class SubTable(Table):
    pass


@pytest.fixture
def registry():
    """A lookup over a plain table {(name, type): implementation} with a call log."""
    table = {}
    calls = []

    def lookup(name, atype):
        calls.append((name, atype))
        return table.get((name, atype))

    return table, lookup, calls


def body(*args, **kwargs):
    """The metric's own body."""
    return ("body", args, kwargs)


def test_wrapper_reports_the_body_and_dispatches_on_exact_types(registry):
    table, lookup, calls = registry
    wrapped = utils.with_handler(get_proxy_function=lookup)(body)
    assert wrapped.__name__ == "body" and wrapped.__doc__ == "The metric's own body." and wrapped.__wrapped__ is body
    assert wrapped.__qualname__ == body.__qualname__

    table[("body", Table)] = lambda *a, **k: ("impl", a, k)
    assert wrapped(data=Table(), pred=1)[0] == "impl"
    assert wrapped(data=SubTable(), pred=1)[0] == "body"  # a subclass is another key
    # positional arguments are never matched by name: the first one dispatches
    t = Table()
    assert wrapped(t, 2) == ("impl", (t, 2), {})
    # data None: pred dispatches; pred positional with data by keyword: data dispatches
    wrapped(data=None, pred=[1])
    assert calls[-1] == ("body", list)
    wrapped([1], data="x")
    assert calls[-1] == ("body", str)
    # 0, False and empty frames count as present
    wrapped(data=0, pred=[1])
    assert calls[-1] == ("body", int)


def test_missing_dispatch_value_is_a_value_error(registry):
    _, lookup, _ = registry
    wrapped = utils.with_handler(get_proxy_function=lookup)(body)
    with pytest.raises(ValueError) as info:
        wrapped(label=[1], data=None)
    assert str(info.value) == "None of the specified argument names ('data', 'pred') were found in kwargs."
    named = utils.with_handler(get_proxy_function=lookup, arg_names=["x"])(body)
    with pytest.raises(ValueError, match=r"names \['x'\] were"):
        named()


def test_metric_name_and_the_lookup_at_each_call(registry):
    table, lookup, calls = registry
    renamed = utils.with_handler(get_proxy_function=lookup, metric_name="other")(body)
    renamed(pred=1)
    assert calls[-1] == ("other", int)
    utils.with_handler(get_proxy_function=lookup, metric_name="")(body)(pred=1)
    assert calls[-1] == ("body", int)
    late = utils.with_handler(get_proxy_function=lookup)(body)
    assert late(pred=1.5)[0] == "body"
    table[("body", float)] = lambda **k: "registered later"
    assert late(pred=1.5) == "registered later"


def test_enforced_type(registry):
    table, lookup, _ = registry
    wrapped = utils.with_handler(get_proxy_function=lookup, enforce_type=pd.DataFrame)(body)

    class Frame(pd.DataFrame):
        pass

    assert wrapped(data=Frame({"a": [1]}))[0] == "body"
    with pytest.raises(TypeError) as info:
        wrapped(data=[1, 2])
    assert str(info.value) == "Argument data must be of type <class 'pandas.core.frame.DataFrame'>."
    with pytest.raises(TypeError, match="^First positional argument must be of type <class 'pandas.core.frame.DataFrame'>.$"):
        wrapped([1, 2])
    # a registered implementation is called without a type check
    table[("body", list)] = lambda *a, **k: "list impl"
    assert wrapped(data=[1]) == "list impl"


def test_private_checks():
    utils._verify_type(1, int)
    utils._verify_kwargs_type("x", {"x": True}, int)
    with pytest.raises(TypeError, match="^Argument x must be of type <class 'int'>.$"):
        utils._verify_kwargs_type("x", {}, int)

import logging
import pickle
import re

import pandas as pd
import pytest

from zorq_quorvel.core.issues import DEFAULT_ISSUE_LIMIT, Issue, SegmentBuilder
from zorq_quorvel.core.pipelines import pipeline as pipeline_module
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState
from zorq_quorvel.core.pipelines.step import Step
from zorq_quorvel.core.store import Store


class Recorder(Step):
    """Writes its mark into the store and reports one issue."""

    def __init__(self, mark, fail=False):
        self.mark = mark
        self.fail = fail

    def execute(self, log, pipeline):
        pipeline.store.set_default("marks", [])
        pipeline.store.marks.append(self.mark)
        pipeline.add_issue(issue(self.mark))
        if self.fail:
            raise RuntimeError("step failed")


def issue(name):
    return Issue(name=name, feature=None, segment="all", threshold=(0.0, 1.0))


def segment(rule, tags, name=None):
    return SegmentBuilder().add_name(name or rule).add_business_rule(rule).add_tag(set(tags)).build()


def test_state_enum_and_defaults():
    assert [(s.name, s.value) for s in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]
    assert PipelineState.IDLE != 0
    # a further keyword is accepted; one that nothing reads is named in a warning
    with pytest.warns(UserWarning, match=r"^Pipeline\(\) ignored a keyword argument that nothing uses: "
                                         r"'unknown_keyword'; the keywords it reads are: inherit_store, "):
        pipeline = Pipeline(steps=[Recorder("a")], unknown_keyword=1)
    assert re.fullmatch(r"BasePipeline0\d{3}", pipeline.name) and not pipeline.name.endswith("0000")
    assert pipeline.state is PipelineState.IDLE and pipeline.deleted is False and pipeline.model is None
    assert pipeline.issue_storage_limit == DEFAULT_ISSUE_LIMIT and pipeline.record_to_db is True
    assert pipeline.log.name == "zorq_quorvel.core.pipelines.pipeline." + pipeline.name
    assert pipeline.store.get(pipeline.name.lower(), None) is pipeline.store
    assert repr(pipeline) == f"<{pipeline.name} ({pipeline.id})>"
    assert Pipeline(name="").name.startswith("BasePipeline")


def test_each_pipeline_has_its_own_identifier_and_parent():
    parent = Pipeline(name="parent", steps=[Recorder("a")])
    child = Pipeline(name="child", steps=[Recorder("b")], parent_pipeline=parent)
    later = Pipeline(name="later")
    assert len({parent.id, child.id, later.id}) == 3
    assert child.parent is parent and parent.parent is None
    assert pipeline_module._pipelines_by_id[later.id] is later
    # a phase without a model asks its parent, which no longer loops on itself
    assert child.get_algorithm_class_name() is None

    class Named:
        NAME = "RandomForest"

    parent.model = Named()
    assert child.get_algorithm_class_name() == "RandomForest"
    parent.model = object()
    assert child.get_algorithm_class_name() == "Unknown"


def test_store_rules():
    shared = Store()
    assert Pipeline(name="Own", store=shared).store is shared and shared.own is shared
    inherited = Pipeline(inherit_store=shared)
    assert inherited.store._parent_store is shared

    class Preset(Pipeline):
        TYPE = "evaluate-debias"

        def __init__(self):
            self.store = shared
            self.model = "kept"
            super().__init__()

    preset = Preset()
    assert preset.store is shared and preset.model == "kept"
    assert re.fullmatch(r"EvaluateDebiasPipeline0\d{3}", preset.name)


def test_run_collects_results_and_logs(caplog):
    pipeline = Pipeline(name="Runner", steps=[Recorder("a"), Recorder("b")], issue_storage_limit=1)
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.pipelines.pipeline"):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert pipeline.start_date.tzinfo is not None
    assert [i.name for i in pipeline.get_issues_output()] == ["a"]
    assert pipeline.store.marks == ["a", "b"]
    assert [r.getMessage() for r in caplog.records] == ["Starting pipeline", "Completed pipeline"]
    first_issues = pipeline.get_issues_output()
    pipeline.run()
    assert first_issues is pipeline.issues and [i.name for i in first_issues] == ["a"]


def test_steps_appended_during_the_run_are_executed():
    class Appender(Step):
        def execute(self, log, pipeline):
            pipeline.steps.append(Recorder("late"))

    pipeline = Pipeline(steps=[Appender()])
    pipeline.run()
    assert pipeline.store.marks == ["late"]


def test_empty_steps_refuse_to_run():
    pipeline = Pipeline(steps=[])
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        pipeline.run()
    assert pipeline.state is PipelineState.IDLE and pipeline.start_date is None


def test_failing_step_marks_the_run_failed(caplog):
    pipeline = Pipeline(steps=[Recorder("a", fail=True), Recorder("b")])
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.pipelines.pipeline"):
        with pytest.raises(RuntimeError, match="step failed"):
            pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert [i.name for i in pipeline.issues] == ["a"]
    assert "Completed pipeline" not in [r.getMessage() for r in caplog.records]


def test_phases_share_the_parent_store_and_fail_upwards(caplog):
    phase = Pipeline(name="Phase", steps=[Recorder("inner")])
    kept = Pipeline(name="Kept", steps=[Recorder("kept")])
    kept.parent_id = "elsewhere"
    parent = Pipeline(name="Parent", steps=[Recorder("outer"), phase, kept])
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.pipelines.pipeline"):
        parent.run()
    assert phase.store is parent.store and parent.store.marks == ["outer", "inner", "kept"]
    assert phase.parent_id == parent.id and phase.parent is parent and kept.parent_id == "elsewhere"
    assert [i.name for i in parent.issues] == ["outer"] and [i.name for i in phase.issues] == ["inner"]
    parent_lines = [r.getMessage() for r in caplog.records if r.name.endswith(".Parent")]
    assert parent_lines == ["Starting pipeline", "Start Phase Phase", "Completed Phase Phase", "Start Phase Kept",
                            "Completed Phase Kept", "Completed pipeline"]

    broken = Pipeline(name="Broken", steps=[Recorder("x", fail=True)])
    top = Pipeline(steps=[broken])
    with pytest.raises(RuntimeError):
        top.run()
    assert broken.state is PipelineState.FAILED and top.state is PipelineState.FAILED


def test_issue_cap_segments_and_tags():
    pipeline = Pipeline(issue_storage_limit=0)
    pipeline.add_issue(issue("a"))
    assert pipeline.issues == []
    assert pipeline.add_segment(segment("x > 1", {"a"}, "first")) == "first"
    assert pipeline.add_segment(segment("x > 1", {"b"}, "second")) == "first"
    assert pipeline.add_segment(segment("x < 1", {"c"})) == "x < 1"
    assert [s.name for s in pipeline.get_segments()] == ["first", "x < 1"]
    assert pipeline.segments[0].tags == {"a", "b"}
    pipeline.add_tag("t")
    pipeline.add_tag("t")
    assert pipeline.store.tags == ["t", "t"]
    pipeline.add_dataissue("d")
    pipeline.add_aggregate_issue("g")
    assert pipeline.get_dataissues_output() == ["d"] and pipeline.get_aggregate_issues() == ["g"]


class Segmenter(Step):
    """Reports one segment per rule it was given."""

    def __init__(self, rules):
        self.rules = rules

    def execute(self, log, pipeline):
        for rule in self.rules:
            pipeline.add_segment(segment(rule, {"run"}))


def test_segments_merge_by_rule_whatever_changed_the_list():
    pipeline = Pipeline(steps=[Segmenter(["a", "b"])])
    pipeline.run()
    pipeline.run()  # the run empties the list: its rules are stored anew
    assert [s.name for s in pipeline.segments] == ["a", "b"]
    pipeline.segments.append(segment("c", {"outside"}))  # a caller's own segment is found
    assert pipeline.add_segment(segment("c", {"more"}, "other")) == "c"
    assert pipeline.segments[-1].tags == {"outside", "more"}
    pipeline.segments = [segment("b", {"new"}, "first b"), segment("b", {"x"}, "second b")]
    assert pipeline.add_segment(segment("b", {"y"})) == "first b"
    assert pipeline.add_segment(segment(["unhashable"], {"z"}, "u")) == "u"
    assert pipeline.add_segment(segment(["unhashable"], {"w"}, "v")) == "u"
    assert pickle.loads(pickle.dumps(pipeline)).add_segment(segment("b", {"q"})) == "first b"


def test_metric_getters_and_issue_frame():
    pipeline = Pipeline()
    first = pipeline.get_metrics_for_pipeline()
    assert first == {} and pipeline.get_metrics_for_pipeline() is not first
    assert pipeline.get_diff_metrics() == {} and pipeline.get_protected_metrics() == {}
    pipeline.store.computed_metrics = {"accuracy": [0.9]}
    assert pipeline.get_metrics_for_pipeline() == {"accuracy": [0.9]}
    assert isinstance(pipeline.get_issues(), pd.DataFrame) and pipeline.get_issues().empty


def test_delete_and_undelete(caplog):
    child, grandchild = Pipeline(name="Child"), Pipeline(name="Grandchild")
    child.child_pipelines.append(grandchild)
    parent = Pipeline(name="Parent")
    parent.child_pipelines.append(child)
    with caplog.at_level(logging.WARNING, logger="zorq_quorvel.core.pipelines.pipeline"):
        parent.delete()
    assert parent.deleted and child.deleted and grandchild.deleted
    assert "Also deleted child pipelines: Child" in [r.getMessage() for r in caplog.records]
    assert parent.undelete(grandchild.id) is grandchild and not grandchild.deleted and child.deleted
    assert parent.undelete("nobody") is None


def test_pickling_drops_and_rebuilds_the_logger():
    pipeline = Pipeline(name="Pickled", steps=[Recorder("a")])
    pipeline.store.dataset = "not travelling"
    pipeline.store.kpis = [1]
    pipeline.run()
    assert "log" not in pipeline.__getstate__()
    restored = pickle.loads(pickle.dumps(pipeline))
    assert restored.log is logging.getLogger("zorq_quorvel.core.pipelines.pipeline.Pickled")
    assert restored.state is PipelineState.COMPLETE and restored.store.kpis == [1]
    assert restored.store.get("dataset", None) is None
    assert [i.name for i in restored.issues] == ["a"]
    bare = Pipeline.__new__(Pipeline)
    bare.__setstate__({"state": PipelineState.IDLE})
    assert not hasattr(bare, "log")


def test_subclass_hooks_are_called_and_the_registry_holds_weakly():
    import gc

    class Prepared(Pipeline):
        TYPE = "prepared"

        def init_steps(self):
            self.steps = [Recorder("prepared")]

    class CountingPhase(Pipeline):
        runs = 0

        def run(self):
            CountingPhase.runs += 1

    with pytest.warns(UserWarning, match=r"^Prepared\(\) ignored a keyword argument that nothing uses: 'phase_note'"):
        pipeline = Prepared(phase_note="ignored")
    pipeline.steps = None
    top = Pipeline(steps=[pipeline, CountingPhase(steps=[])])
    top.run()
    assert pipeline.store.marks == ["prepared"] and CountingPhase.runs == 1
    identifier = pipeline.id
    del top, pipeline
    gc.collect()
    assert identifier not in pipeline_module._pipelines_by_id

"""The public interface as users see it through the installed module: the
signature text of functions and methods, the order in which classes declare
their members, and the documentation texts."""
import importlib
import inspect

import pytest


def resolve(dotted):
    """The object a dotted name reaches: the longest importable module, then
    attributes; a property stands for its getter unless `.fset` follows."""
    parts = dotted.split(".")
    for split in range(len(parts), 0, -1):
        try:
            target = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for name in parts[split:]:
            target = getattr(target, name)
        return target
    raise ImportError(dotted)


def signature_text(dotted):
    return str(inspect.signature(resolve(dotted)))


CORE = "zorq_quorvel.core"
ENGINE = "zorq_quorvel.engine"
SCAN_RESULT = f"{ENGINE}.implementations.scanner.scan_results.CodeScannerResult"
STATE = f"{ENGINE}.entities.scanner.base_state_objects"
RULES = f"{ENGINE}.anomaly_detection.detectors.rules_engine.rules_helpers"
ABSTRACT_SCAN = f"{CORE}.snapshots.snapshot_scans.abstract_scan.AbstractSnapshotScan"
HANDLERS = f"{CORE}.db.handlers"
RECOMMENDERS = f"{ENGINE}.implementations.test_recommenders"
DISTRIBUTION = f"{RECOMMENDERS}.distribution_difference_recommender.DistributionChangesTestRecommender"

SIGNATURES = [
    # projects: the setters take the new value
    (f"{CORE}.projects.Project.name.fset", "(self, new_value)"),
    (f"{CORE}.projects.Project.selection_criteria.fset", "(self, new_value)"),
    (f"{CORE}.metrics.anomaly.metrics.anomaly_metric", "(custom_metric_callable)"),
    (f"{CORE}.metrics.accuracy.metrics.register_accuracy_metric", "(f)"),
    (f"{CORE}.metrics.mixed_datatypes.metrics.with_handler", "(metric_name: str)"),
    # `type[Any]`, as the interpreter writes it out
    (f"{CORE}.metrics.anomaly.metrics.proxy_anomaly_metric", "(calculation_name: str, atype: type[typing.Any])"),
    (f"{CORE}.metrics.anomaly.metrics.get_proxy_metric_handler", "(calculation_name: str, atype: type[typing.Any])"),
    (f"{CORE}.metrics.categorical_data.metrics.proxy_categorical_data_metric",
     "(calculation_name: str, atype: type[typing.Any])"),
    (f"{CORE}.metrics.categorical_data.metrics.get_proxy_metric_handler", "(calculation_name: str, atype: Any)"),
    (f"{CORE}.metrics.accuracy.metrics.proxy_accuracy_metric", "(calculation_name: str, atype: Type[Any])"),
    (f"{CORE}.metrics.categorical_data.metrics.with_handler", "(metric_name)"),
    # the distribution-change and encoding families name a plain `type`
    (f"{CORE}.metrics.distribution_change.metrics.proxy_distribution_change_metric",
     "(calculation_name: str, atype: type)"),
    (f"{CORE}.metrics.distribution_change.metrics.get_proxy_metric_handler", "(calculation_name: str, atype: type)"),
    (f"{CORE}.metrics.encodings.metrics.proxy_encoding_metric", "(calculation_name: str, atype: type)"),
    (f"{CORE}.metrics.encodings.metrics.get_proxy_metric_handler", "(calculation_name: str, atype: type)"),
    (f"{CORE}.metrics.custom_metrics.keyword_map_decorator_factory",
     "(target_keyword: str, src_keyword: str) -> Callable"),
    # the scan frame's hooks take the class alone; execute its snapshot
    (f"{ABSTRACT_SCAN}.execute", "(*, snapshot) -> 'ScanResult'"),
    (f"{ABSTRACT_SCAN}.get_scan_type", "() -> 'SnapshotScanType'"),
    (f"{ABSTRACT_SCAN}.get_scan_name", "() -> str"),
    (f"{ABSTRACT_SCAN}.get_description", "() -> str"),
    (f"{ABSTRACT_SCAN}.get_scan_parameters", "() -> Dict[str, Any]"),
    (f"{ABSTRACT_SCAN}.scan", "(snapshot, **kwargs) -> 'ScanResultDataframes'"),
    # the persistence handlers
    (f"{HANDLERS}.get_or_create", "(session: 'Session', record_type: 'Type[Base]', **kwargs) -> 'Base'"),
    (f"{HANDLERS}.get_record", "(session: 'Session', record_type: 'Type[Base]', **kwargs) -> 'Optional[Base]'"),
    (f"{HANDLERS}.push_content_to_dashboard", "(record: 'Base')"),
    (f"{HANDLERS}.record_dataprofile", "(snapshot: 'Snapshot')"),
    (f"{HANDLERS}.record_distributions", "(snapshot: 'Snapshot')"),
    (f"{HANDLERS}.store_created_dataset", "(adataset: 'AbstractDataset')"),
    (f"{HANDLERS}.validate_permissions_to_run_pipeline", "(project: 'Project')"),
    (f"{HANDLERS}.store_created_project", "(project: 'Project')"),
    (f"{CORE}.db.models.config.Config.set", "(session: 'Session', key: str, value: str | None) -> None"),
    (f"{CORE}.db.models.config.Config.get", "(session: 'Session', key: str) -> str | None"),
    (f"{CORE}.db.models.config.Config.get_current_project_id", "(session: 'Session') -> int | None"),
    (f"{HANDLERS}.scan_execution_finished", "(_, scan_record: 'Scan', scan_result, scan_function: str | None = None)"),
    # the migration steps take what the text names; which folder and whether the
    # store is new stay inside the migration run
    (f"{CORE}.db.migrate.apply_migrations_in_folder", "(session: 'Session', migration_path)"),
    (f"{CORE}.db.migrate.execute_sql_file", "(session: 'Session', filename: str)"),
    (f"{ENGINE}.db.migrate.apply_migrations_in_folder", "(session: 'Session', migration_path: 'Path') -> None"),
    (f"{ENGINE}.db.migrate.execute_sql_file", "(session: 'Session', filename: 'str') -> None"),
    (f"{CORE}.scans.populate_record", "(record_type: Any, record: Any, **extra_properties: Any) -> Any"),
    # the lineage export of a scan
    (f"{SCAN_RESULT}.create_full_lineage_graph", "(self, format: Literal['dot', 'json'] = 'dot') -> str"),
    (f"{SCAN_RESULT}._add_edge_to_lineage", "(self, dot_lineage: 'pydot.Dot', edge_to_add: 'pydot.Edge') -> None"),
    (f"{SCAN_RESULT}._add_func_cluster", "(self, graph: 'pydot.Graph | pydot.Subgraph', func_name: str) -> None"),
    (f"{SCAN_RESULT}._find_subgraph",
     "(self, graph: 'pydot.Graph | pydot.Subgraph', graph_name: str) -> 'pydot.Graph | pydot.Subgraph | None'"),
    (f"{SCAN_RESULT}.get_validation_dfstate", "(self, state: 'ModelState') -> 'AbstractDataState | None'"),
    (f"{SCAN_RESULT}.get_shortest_path",
     "(self, parent_node: 'AbstractDataState', child_node: 'AbstractDataState') -> 'list[AbstractDataState]'"),
    # the test recommenders
    (f"{RECOMMENDERS}.generic_dataset_test_recommender.GenericDatasetTestRecommender.recommend",
     "(self, state: 'State', target_state: 'State | list[State] | None' = None) -> 'list[EntityTest]'"),
    (f"{RECOMMENDERS}.univariate_test_recommender.UnivariateTestRecommender.recommend",
     "(self, state: 'AbstractDataState', target_state: 'AbstractDataState | list[AbstractDataState] | None' = None)"
     " -> 'list[EntityTest]'"),
    (f"{RECOMMENDERS}.model_test_recomender.ModelTestRecommender.recommend",
     "(self, state: 'State', target_state: 'State | list[State] | None' = None) -> 'list[EntityTest]'"),
    (f"{RECOMMENDERS}.categorical_data_test_recommender.CategoricalDataTestRecommender.recommend",
     "(self, state: 'AbstractDataState', target_state: 'State | list[State] | None' = None) -> 'list[EntityTest]'"),
    (f"{RECOMMENDERS}.mixed_datatype_test_recommender.MixedDatatypesTestRecommender.recommend",
     "(self, state: 'AbstractDataState', target_state=None) -> 'list[EntityTest]'"),
    (f"{RECOMMENDERS}.mixed_datatype_test_recommender.MixedDatatypesTestRecommender._get_date_format_tests",
     "(self, state: 'AbstractDataState', features) -> 'list[EntityTest]'"),
    (f"{DISTRIBUTION}.recommend",
     "(self, state: 'AbstractDataState', target_state: 'State | list[State] | None' = None) -> 'list[EntityTest]'"),
    (f"{DISTRIBUTION}._get_all_grandparents_with_shared_features",
     "(self, state: 'AbstractDataState') -> 'list[AbstractDataState]'"),
    (f"{DISTRIBUTION}._get_oldest_parent_with_shared_features",
     "(self, state: 'AbstractDataState', features: set[str]) -> 'AbstractDataState | None'"),
    (f"{DISTRIBUTION}._get_test_configs",
     "(self, state: 'AbstractDataState', comparison_state: 'AbstractDataState', features: set[str])"
     " -> 'list[EntityTest]'"),
    # the tracer
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerImplementation.scan",
     "(self, cmd: str, scan_globals=None, scan_locals=None) -> 'CodeScannerResult'"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerImplementation._make_df_state_from_return",
     "(self, caller_frame, value, unfiltered_parents, afunction_mapping, anode) -> 'AbstractDataState | None'"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerImplementation._make_model_state_from_return",
     "(self, caller_frame, value, unfiltered_parents, anode) -> 'ModelState'"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerCodeScanner", "(telemetry: 'BaseTelemetry | None' = None)"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerImplementation",
     "(skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None)"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerImplementation._create_func_stack",
     "(self, caller_frame) -> tuple[str, ...]"),
    (f"{ENGINE}.interfaces.scanner.scan_results.AbstractCodeScannerResult.get_model_state",
     "(self, name: 'str', line_number: 'int | None' = None) -> 'ModelState | None'"),
    (f"{ENGINE}.interfaces.scanner.scan_results.AbstractCodeScannerResult.list_dataframes", "(self) -> 'list[str]'"),
    # the root-cause runners
    (f"{ENGINE}.entities.rca_config.rca_config.ZorqDataset.from_scanned_state",
     "(astate: 'AbstractDataState', *, is_base: bool | None = None, column_filter: list[str] | None = None)"
     " -> 'ZorqDataset'"),
    (f"{ENGINE}.interfaces.rca.abstract_rca_runner.AbstractRCARunner.run",
     "(rca_config: 'RCAConfig', test_context: 'ZorqTestContext', code_scanner_result: 'AbstractCodeScannerResult', "
     "logs_storage: 'StorageTestLogs | None' = None) -> 'RCAResults'"),
    (f"{ENGINE}.implementations.rca.zorq_rca_runner.ZorqLineageRCARunner.run",
     "(rca_config: 'RCAConfig', test_context: 'ZorqTestContext', code_scanner_result: 'AbstractCodeScannerResult', "
     "logs_storage: 'StorageTestLogs | None' = None) -> 'RCAResults'"),
    (f"{ENGINE}.implementations.rca.zorq_rca_runner.run_test_with_context",
     "(test_name: str, test_config: 'EntityTest', rca_config: 'RCAConfig', current_context: 'ZorqTestContext', "
     "current_node: str, test_runner: 'ZorqV1ContextAwareRunner', logger: 'Logger', "
     "logs_storage: 'StorageTestLogs | None') -> 'tuple[EntityTestResult, bool, set[str]]'"),
    # telemetry, the dashboard client and the language models
    (f"{ENGINE}.telemetry.telemetry.Telemetry.get_session_key", "(self) -> str | None"),
    (f"{ENGINE}.telemetry.utils._get_stable_node", "() -> int | None"),
    (f"{ENGINE}.client.http_client.login_to_dashboard", "(dashboard_url: str | None = None) -> str | None"),
    (f"{ENGINE}.client.http_client.send_user_telemetry_to_dashboard",
     "(metrics: list[dict] | dict, session_key: str) -> 'Response'"),
    (f"{ENGINE}.anomaly_detection.detectors.llm_data_profiler.abstract_llm.LLMProvider.get_instance",
     "() -> 'LLM | None'"),
    # the data states
    (f"{STATE}.AbstractDataState.get_all_states_between", "(self, parent_state: 'AbstractDataState') -> set"),
    (f"{STATE}.AbstractDataState.get_lowest_common_ancestor_states",
     "(self, comparison_state: 'AbstractDataState') -> 'set[AbstractDataState]'"),
    (f"{STATE}.AbstractDataState.is_descendent", "(self, candidate_state: 'AbstractDataState') -> bool"),
    (f"{STATE}.State._build_lineage_graph", "(self, nodes: 'set[Self]', edges: 'set[tuple[Self, Self]]') -> None"),
    (f"{STATE}.State._get_parent_func_nodes", "(self) -> 'set[tuple[pydot.Node, pydot.Edge]]'"),
    (f"{STATE}.State._to_node",
     "(self, shape: str = 'circle', style: str = 'filled', fillcolor: str = '#FFE18E', fontsize: int = 12)"
     " -> 'pydot.Node'"),
    # rule helpers: annotations as text, never evaluated
    (f"{RULES}.is_antecedent_broader", "(antecedent1: 'list[Feature]', antecedent2: 'list[Feature]') -> bool"),
    (f"{RULES}.is_consequent_broader", "(consequent1: 'list[Feature]', consequent2: 'list[Feature]') -> bool"),
    (f"{RULES}.is_rule_broader", "(rule1: 'Rule', rule2: 'Rule') -> bool"),
    (f"{RULES}.consolidate_broader_rules", "(rules: 'list[Rule]') -> 'list[Rule]'"),
    (f"{ENGINE}.utils.feature_types_identifiers._pattern_match",
     "(iterable: Collection, re_pattern: re.Pattern) -> bool"),
    (f"{ENGINE}.utils.feature_types_identifiers.is_uuid", "(iterable: Collection) -> bool"),
    (f"{ENGINE}.implementations.scanner.code_scanner.DebuggerCodeScanner.scan_code",
     "(self, code_str: str, scan_globals: dict[str, typing.Any] | None = None, "
     "scan_locals: dict[str, typing.Any] | None = None) -> 'CodeScannerResult'"),
    (f"{CORE}.snapshots.snapshots.output_to_dataframe",
     "(output: tuple[typing.Any, typing.Any, typing.Any]) -> 'ScanResult'"),
    (f"{CORE}.expectations.add_json_suite_to_validator",
     "(validator: 'Validator', json_suite: 'List[JsonExpectation]') -> None"),
    (f"{CORE}.algorithms.decisiontree.CorrelationIssueDecisionTree.corr_diff_abs", "(self, amask1, amask2)"),
    # the decision trees
    (f"{CORE}.algorithms.decisiontree.ZorqBaseDecisionTree.get_measure",
     "(self, col1: int) -> 'Callable[[List[float], List[float]], Measure]'"),
    (f"{CORE}.algorithms.abstract_decision_tree.BaseDecisionTree.find_best_split",
     "(self, anode: 'TreeNode') -> 'Optional[Tuple[str, Number, Any]]'"),
    # the debias pipelines
    (f"{CORE}.pipelines.debias_pipeline.DebiasPipeline.get_model", "(self) -> 'Model'"),
    (f"{CORE}.pipelines.data_pipeline.DataPipeline.get_model", "(self) -> 'Optional[BaseModel]'"),
    (f"{CORE}.pipelines.debias_pipeline.EvaluateSourcesBiasStep.execute",
     "(self, log: 'logging.Logger', pipeline: 'Pipeline') -> None"),
]


@pytest.mark.parametrize("dotted, expected", SIGNATURES, ids=[dotted for dotted, _ in SIGNATURES])
def test_signature_text(dotted, expected):
    assert signature_text(dotted) == expected


SPARK = "zorq_quorvel.spark"
SPARK_SIGNATURES = [
    (f"{SPARK}.datasets.utils.computeNumericHistogram",
     "(df: 'SparkDataFrame', value_col: str, bins: int) -> tuple[list[float], list[int]]"),
    (f"{SPARK}.datasets.utils.computeNumericHistogram2",
     "(df: 'SparkDataFrame', value_col: str, max_val: float, min_val: float, bins: int) -> tuple[list[float], list[int]]"),
    (f"{SPARK}.datasets.utils.guess_cont_cat_col", "(data: 'SparkDataFrame') -> tuple[list[str], list[str]]"),
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkDataset.compare_feature",
     "(self, other_dataset: 'AbstractDataset[DataFrame, DataFrame]', afeature: str) -> bool"),
    # the Spark bias prediction cache
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkPredictionCache.__init__",
     "(self, df: 'DataFrame', target_label: str, protected_label: str, predicted_label: str)"),
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkPredictionCache.get_target",
     "(self, condition: str = '') -> 'Union[DataFrame, str]'"),
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkPredictionCache.get_protected",
     "(self, condition: str = '') -> 'Optional[Union[DataFrame, str]]'"),
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkPredictionCache.get_predicted",
     "(self, condition: str = '') -> 'Union[DataFrame, str]'"),
    (f"{SPARK}.datasets.bias_spark_dataset.BiasSparkPredictionCache.set_cache",
     "(self, df: 'DataFrame', target_label: str, protected_label: str, predicted_label: str) -> None"),
]


@pytest.mark.parametrize("dotted, expected", SPARK_SIGNATURES, ids=[dotted for dotted, _ in SPARK_SIGNATURES])
def test_spark_signature_text(dotted, expected):
    pytest.importorskip("pyspark")
    assert signature_text(dotted) == expected


def test_the_private_true_positive_rate_takes_no_catch_all():
    pytest.importorskip("pyspark")
    rate = resolve(f"{SPARK}.metrics.bias.metrics._spark_true_pos_rate")
    assert list(inspect.signature(rate).parameters) == ["pred", "label", "positive_outcome_label", "data"]


def test_the_metric_scan_pipelines_declare_their_dataset_and_model():
    pipelines = importlib.import_module(f"{CORE}.pipelines.identify_metric_issues_pipeline")
    for pipeline, dataset, model in [(pipelines.AccuracyMetricsScanPipeline, "AbstractDataset", "Optional[BaseModel]"),
                                     (pipelines.BiasMetricsScanPipeline, "BiasDataset", "Model")]:
        parameters = inspect.signature(pipeline.__init__).parameters
        assert list(parameters)[1:3] == ["dataset", "model"]
        assert parameters["dataset"].annotation == dataset and parameters["model"].annotation == model


def test_the_leakage_scans_name_their_binary_measure_a_str():
    from zorq_quorvel.core.snapshots import Snapshot

    for name in ("scan_target_leakage", "scan_target_leakage_comparison"):
        parameter = inspect.signature(getattr(Snapshot, name)).parameters["binary_continuous_measure"]
        assert parameter.annotation is str and parameter.default == "pointbiserial"
    for name in ("scan_bias_sources", "scan_demographic_leakage"):  # these two give it no annotation
        parameter = inspect.signature(getattr(Snapshot, name)).parameters["binary_continuous_measure"]
        assert parameter.annotation is inspect.Parameter.empty and parameter.default == "pointbiserial"


# ---------------------------------------------------------------- declaration orders

SCAN_HOOKS = ["execute", "get_scan_type", "get_scan_name", "get_description", "get_scan_parameters"]
SCANS = f"{CORE}.snapshots.snapshot_scans"

MEMBER_ORDERS = [
    (f"{SCANS}.outlier_scans.OutlierScan", ["SCAN_NAME", "DEFAULT_OUTLIER_THRESHOLD", "log"] + SCAN_HOOKS),
    (f"{SCANS}.missing_unknown_feature_scan.MissingUnknownFeatureCategoryScan", ["SCAN_NAME", "log"] + SCAN_HOOKS),
    (f"{SCANS}.concept_drift_metrics_scan.ConceptDriftMetricScan",
     ["SCAN_NAME", "log"] + SCAN_HOOKS + ["test_metrics"]),
    (f"{CORE}.pipelines.debias_pipeline.DebiasPipeline",
     ["TYPE", "__init__", "init_steps", "get_debias_params_by_key", "get_debias_params_all", "get_dataset",
      "get_repaired_dataset", "get_model_architecture", "get_model_fit", "get_model", "auto_debias", "get_thresholds",
      "get_thresholds_json", "get_profiler", "get_profiler_top5", "get_issues_summary", "get_issues_list",
      "get_sampling_summary", "get_proxy_summary", "get_corr_summary", "get_kpis", "get_identify_segment_all_labels",
      "get_identify_segment_by_label"]),
    (f"{CORE}.algorithms.decisiontree.ZorqBaseDecisionTree",
     ["__init__", "initialize_score_measure", "isleaf", "is_valid_segment", "find_best_split",
      "score_split_categorical", "score_split_continuous", "score_segment", "get_issue_segments_by_feature",
      "get_measure"]),
    (f"{CORE}.algorithms.bias_decision_trees.ZorqSkewDecisionTree",
     ["__init__", "is_split_feature", "calculate_score", "score_split", "skew_calculation", "get_title"]),
    (f"{CORE}.datasets.pandas.simple_pandas_dataset.SimplePandasPredictionCache",
     ["__init__", "get_cache_query", "get_data", "get_target", "get_protected", "get_predicted", "set_eval_cache",
      "set_cache"]),
    (f"{CORE}.datasets.pandas.bias_pandas_dataset.BiasPandasPredictionCache",
     ["__init__", "get_cache_query", "get_data", "get_target", "get_protected", "get_predicted", "set_eval_cache",
      "set_cache"]),
    (f"{CORE}.datasets.pandas.base_pandas_dataset.BasePandasDatasetMixin",
     ["__init__", "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
      "number_of_id_features", "number_of_date_features", "number_of_samples", "number_of_training_samples",
      "number_of_validation_samples", "number_of_testing_samples", "all_features", "features", "id_features",
      "date_features", "features_training", "id_features_training", "date_features_training", "target_training",
      "features_validation", "id_features_validation", "date_features_validation", "target_validation",
      "features_testing", "id_features_testing", "date_features_testing", "target_testing", "target", "prediction",
      "prediction_training", "prediction_validation", "prediction_testing", "categorical_features",
      "continuous_features", "all_feature_names", "feature_names", "id_feature_names", "date_feature_names",
      "target_categorical", "prediction_categorical", "target_name", "prediction_name", "has_predictions", "feature",
      "feature_training", "feature_validation", "feature_testing", "is_target_categorical", "is_numerical",
      "is_categorical_feature", "is_continuous_feature", "is_target_continuous", "is_id_feature", "is_date_feature",
      "get_restricted_features", "get_dataset_history", "get_dataset_checksum", "to_dataframe",
      "get_feature_profile", "generate_data_profile", "histogram", "get_eval", "get_segment_data", "filter_count",
      "get_feature_categories", "all_identical", "median", "mean", "quantiles", "feature_min", "feature_max",
      "feature_combined_std", "check_column_ordering_violations", "check_duplicate_row_violations",
      "check_missing_ids", "get_metric_calculation_params"]),
    (f"{CORE}.datasets.pandas.base_pandas_recommender_dataset.PandasRecommenderDataset",
     ["backend", "overall_checksum", "checksum", "id", "name", "user_identifier", "item_identifier", "users", "items",
      "number_of_users", "number_of_items", "recommendation_scores", "recommendation_scores_for", "engagement_scores",
      "engagement_scores_for", "item_metadata", "item_metadata_for", "item_metadata_dimensions"]),
    (f"{CORE}.snapshots.snapshots.Snapshot",
     ["__post_init__", "__eq__", "__hash__", "from_record", "from_json", "calculate_significant_features",
      "scan_bias_sources", "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics",
      "scan_bias_metrics_rca", "scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
      "scan_target_drift_metrics_rca", "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca", "scan_leakage",
      "scan_target_leakage", "scan_demographic_leakage", "scan_target_leakage_comparison", "scan_data_issues",
      "get_validator", "scan_expectations", "scan_data_changes", "scan_fingerprints", "scan_sparsity",
      "scan_outliers", "scan_missing_data", "unknown_missing_categories_scan", "scan_distribution_change",
      "scan_categorical_data_metrics", "scan_mixed_datatypes", "scan_duplicate_rows", "get_all_scans"]),
    (f"{ENGINE}.entities.test_config.entity_test.EntityTest",
     ["__hash__", "__eq__", "check_alias", "update_parameters", "to_dict", "to_json", "has_train_validation_dataset",
      "get_test_rank", "test", "create_entity", "get_test_details"]),
    (f"{CORE}.datasets.builders.simple_dataset_builder.SimpleDatasetBuilder",
     ["__init__", "reset", "add_name", "add_target_name", "add_prediction_name", "add_feature_names",
      "add_feature_training_data", "add_target_training_data", "add_prediction_training_data",
      "add_feature_validation_data", "add_target_validation_data", "add_prediction_validation_data",
      "add_feature_test_data", "add_target_test_data", "add_prediction_test_data", "add_feature_data",
      "add_target_data", "add_prediction_data", "add_train_test_valid_splits", "add_continuous_features",
      "add_categorical_features", "add_id_features", "add_date_features", "set_categorical_target",
      "set_continuous_target", "set_categorical_prediction", "set_continuous_prediction", "build",
      "smart_convert_dataframe", "from_dataframe", "from_split_dataframes", "from_nparray", "from_split_nparrays",
      "dataset", "datasets"]),
]


@pytest.mark.parametrize("dotted, listed", MEMBER_ORDERS, ids=[dotted.rsplit(".", 1)[1] for dotted, _ in MEMBER_ORDERS])
def test_members_are_declared_in_the_listed_order(dotted, listed):
    declared = [name for name in vars(resolve(dotted)) if name in listed]
    assert declared == listed


def test_recursive_issue_trees_set_their_fields_in_order():
    import numpy as np
    import pandas as pd

    from zorq_quorvel.core.algorithms.decisiontree import SkewIssueDecisionTree

    rng = np.random.RandomState(0)
    x = pd.DataFrame({"a": rng.normal(size=60), "b": rng.randint(0, 3, 60), "g": rng.randint(0, 2, 60)})
    y = (x.a > 0).astype(int).to_numpy()
    # the caller's keyword order does not decide the field order
    tree = SkewIssueDecisionTree(x, y, protected="g", threshold=0.4, categorical=["b", "g"], continuous=["a"],
                                 build=False)
    assert list(vars(tree)) == [
        "config", "continuous", "categorical", "cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
        "binary_cont_measure", "threshold", "score_feature", "protected", "privileged", "unprivileged",
        "positive_class", "negative_class", "x", "y", "mask", "children", "score", "split_column", "split_items",
        "depth", "min_samples", "max_depth", "number_of_samples", "number_of_features", "x_mask", "y_mask",
        "segment_name", "score_measure"]


def test_simple_dataset_builder_sets_its_attributes_in_order():
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    assert list(vars(SimpleDatasetBuilder())) == [
        "feature_data", "target_data", "prediction_data", "name", "training_data", "validation_data", "test_data",
        "training_target", "validation_target", "test_target", "training_prediction", "validation_prediction",
        "test_prediction", "feature_names", "categorical_features", "continuous_features", "date_features",
        "id_features", "target_name", "prediction_name", "target_categorical", "prediction_categorical", "splits"]


# ---------------------------------------------------------------- names and documentation


@pytest.mark.parametrize(
    "dotted, doc",
    [
        (f"{CORE}.algorithms.abstract_decision_tree.BaseDecisionTree", "Abstract decision tree"),
        (f"{CORE}.datasets.abstract_recommender_dataset",
         "Abstract dataset definitions for recommender dataset class."),
        (f"{CORE}.datasets.abstract_embeddings_dataset", "Abstract dataset definitions for embeddings dataset class."),
        (f"{CORE}.datasets.builders.simple_dataset_builder.SimpleDatasetBuilder",
         "A builder for the SimpleDataset class"),
    ],
)
def test_documentation_texts(dotted, doc):
    assert resolve(dotted).__doc__ == doc


def test_module_level_names():
    runner = importlib.import_module(f"{ENGINE}.implementations.runners.zorq_test_runner")
    assert runner.zorq_projects is importlib.import_module(f"{CORE}.projects")
    states = importlib.import_module(f"{ENGINE}.entities.scanner.datastate_objects")
    assert states.DataStateType is importlib.import_module(STATE).DataStateType
    assert states.DataframeState.model_fields["datastate_type"].default is states.DataStateType.GENERIC


def test_rule_engine_declares_its_types():
    wrapper_classes = importlib.import_module(f"{ENGINE}.anomaly_detection.core.wrapper_classes")
    construction = inspect.signature(wrapper_classes.RuleEngine.__init__).parameters
    assert str(construction["optimizer"]) == "optimizer: 'Optional[RulesEngineParamOptimizer]' = None"
    assert str(construction["metrics"]) == "metrics: Optional[Dict[str, float]] = None"
    assert str(construction["algorithm_params"]) == "algorithm_params: Optional[Dict[str, Union[int, float, Any]]] = None"
    mining = inspect.signature(wrapper_classes.RuleEngine.generate_expectations)
    assert mining.return_annotation == "list[EntityTest] | tuple[list[EntityTest, list[Rule], list[Rule]]]"
    from niaarm import Rule

    assert wrapper_classes.RuleEngine.remap_rules.__annotations__ == {"rules": list[Rule], "return": None}
    assert wrapper_classes.RuleEngine.predict_execution_time.__annotations__ == {"params": dict[str, float],
                                                                              "return": float}


def test_rule_engine_module_annotates_its_algorithm_table():
    wrapper_classes = importlib.import_module(f"{ENGINE}.anomaly_detection.core.wrapper_classes")
    from niapy.algorithms import Algorithm

    assert wrapper_classes.__annotations__["algorithm_mapping"] == dict[str, type[Algorithm]]


def test_metric_families_annotate_their_handler_tables_as_documented():
    from typing import Any, Callable

    anomaly = importlib.import_module(f"{CORE}.metrics.anomaly.metrics")
    categorical = importlib.import_module(f"{CORE}.metrics.categorical_data.metrics")
    accuracy = importlib.import_module(f"{CORE}.metrics.accuracy.metrics")
    assert anomaly.__annotations__["__ANOMALY_METRIC_HANDLER_REGISTRY"] == dict[str, dict[type[Any], Callable]]
    assert "__CATEGORICAL_DATA_METRIC_HANDLER_REGISTRY" not in categorical.__annotations__
    assert "__ACCURACY_METRIC_HANDLER_REGISTRY" in accuracy.__annotations__
    utils = importlib.import_module(f"{CORE}.metrics.utils")
    assert utils.with_handler.__annotations__["get_proxy_function"] is utils.GetProxyHandlerType


def test_embeddings_and_timeseries_snapshots_share_one_default_store():
    from zorq_quorvel.core.snapshots import EmbeddingsSnapshot, RecommenderSnapshot, TimeseriesSnapshot
    from zorq_quorvel.core.store import Store

    def default_store(record_class):
        return record_class.__dataclass_fields__["store"].default

    for shared in (EmbeddingsSnapshot, TimeseriesSnapshot):
        assert isinstance(default_store(shared), Store)
        first = shared(None, None, "a", None, None, None, None)
        second = shared(None, None, "b", None, None, None, None)
        assert first.store is second.store is default_store(shared)
    first = RecommenderSnapshot(None, None, "a", None, None, None, None)
    second = RecommenderSnapshot(None, None, "b", None, None, None, None)
    assert isinstance(first.store, Store) and first.store is not second.store

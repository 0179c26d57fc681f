"""Spark on data that outgrows pandas: a snapshot's work on Spark against
collecting the rows (toPandas() through Arrow) and doing the same work in
the core, side by side in one run.

For each size (ZQ_SPARK_SCALE_SIZES, default 1000000,10000000 rows) a frame
of 20 columns (12 numeric, 6 text, a 0/1 target and a prediction, made in
Spark from the row number and cached) is split into a dataset (training and
validation) and a comparison dataset. The steps, each timed on both sides:

- build: the two Spark datasets and the precalculated model (its stored
  rows read once in Spark; the model caches them, partitioned for its
  lookups, on the first scan that looks rows up), against toPandas()
  of both frames plus the two pandas datasets and the model (the collection is part of this step's core
  time);
- create the snapshot: project.snapshots.create of the two datasets and
  the model (what it stores: the datasets' chart summaries, their records),
  against the same of the pandas twin, the collection of the rows added to
  the core's time as for a scan;
- drift scan, target drift scan, distribution change scan, mixed datatypes
  scan, accuracy scan and two root-cause scans (accuracy, feature drift) of a snapshot of the two datasets and a precalculated model,
  against the same scans of the pandas twin, the collection of the rows
  (toPandas() of both frames, timed within the build) added to each scan's
  core time: what a user without the Spark road pays for that one scan.
  The accuracy root-cause scan searches every validation row in Spark (its
  features binned once, one grouped count per level for all its trees), so
  its Spark jobs are those of the binning plus two per level;
  ZQ_SPARK_SCALE_SCANS=scan_accuracy_metrics_rca times it alone. The
  feature-drift root-cause scan searches every row of both datasets in
  Spark, the trees of every feature, measure and bound grown together, so
  its Spark jobs are those of the binning plus two or three per level
  whatever the number of features; ZQ_SPARK_SCALE_SCANS=scan_drift_metrics_rca
  times it alone.

Each line prints the Spark time ("ours"), the core time ("reference", the
collection included), the runner's ratio (core / Spark), the
Spark time as a multiple of the core's (below 1: Spark is faster) and the Spark jobs the step started
(job ids known to the status tracker after the step that it did not know
before). A step that raises is reported FAILED with its error; one that runs
longer than ZQ_SPARK_SCALE_STEP_TIMEOUT seconds (default 900) has its Spark
jobs cancelled and is reported TIMED OUT. The Spark steps of a size run
before its core steps, so the peaks printed after them are the driver's
while the rows stay in Spark: the interpreter's peak resident memory and
the driver JVM's (in local mode the executors run inside that JVM), each
reset before the size where the kernel allows it; the interpreter's peak
is also printed per Spark step (reset before each).

ZQ_SPARK_SCALE_SCANS: the scan methods to run (comma-separated, default
scan_drift_metrics,scan_target_drift_metrics,scan_distribution_change,
scan_mixed_datatypes,scan_accuracy_metrics,scan_accuracy_metrics_rca,
scan_drift_metrics_rca); the snapshot's other scans that take Spark datasets
can be asked for too: scan_concept_drift_metrics, scan_data_issues,
scan_duplicate_rows, scan_categorical_data_metrics,
unknown_missing_categories_scan, scan_target_leakage,
scan_demographic_leakage, scan_bias_metrics, scan_bias_metrics_rca and
scan_target_drift_metrics_rca (an unknown name stops the run before it
starts). Where a scan that reads a protected attribute is asked for (the
bias scans, scan_bias_metrics_rca, scan_demographic_leakage) both sides'
datasets are bias datasets of the text column t0 (3 values; t0_0
privileged, t0_1 unprivileged, outcome labels 1 and 0), for every scan of
that run;
ZQ_SPARK_SCALE_CORE_SCANS: those of them the core side also runs (default
the same; a scan left out there is reported with its Spark time alone, for
sizes where the core's run would not fit the machine's time or memory).
ZQ_SPARK_SCALE_CORE=0 leaves the core side out altogether (the Spark times
and peaks alone), for sizes whose collected rows the driver cannot hold.
After the core steps the interpreter's peak is printed again: the memory
that collecting the rows cost.
ZQ_SPARK_MASTER: the master (default local[4]).
ZQ_SPARK_SCALE_NUMBERS=random makes the numeric columns normal noise (each
frame its own seed, the comparison shifted as before) in place of the
default "lattice" of residues of the row number, on which the two frames'
numeric columns are nearly equal everywhere: the Kolmogorov-Smirnov
statistic's hard case, where every bucket of every numeric column remains a
candidate.

Before the first size, one Arrow transfer of a small frame of the same
columns (WARM_UP_ROWS rows, its own plan and cache) is made and timed apart:
the driver JVM's first Arrow transfer in a session loads and compiles the
conversion's code (0.2-0.5 s more than the same transfer later), once per
session whichever side makes it. Without it the Spark side's first
driver-row transfer pays it and the core's collection, which runs after the
Spark steps, does not; ZQ_SPARK_SCALE_WARM_UP=0 leaves it out.
Run alone: python bench/run.py spark_scale
"""
import os
import pathlib
import sys
import tempfile
import threading
import time
import traceback

import pandas as pd

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

SIZES = [int(size) for size in os.environ.get("ZQ_SPARK_SCALE_SIZES", "1000000,10000000").split(",")]
MASTER = os.environ.get("ZQ_SPARK_MASTER", "local[4]")
STEP_TIMEOUT = float(os.environ.get("ZQ_SPARK_SCALE_STEP_TIMEOUT", "900"))
SCAN_NAMES = {"scan_drift_metrics": "drift scan", "scan_target_drift_metrics": "target drift scan",
              "scan_distribution_change": "distribution change scan", "scan_mixed_datatypes": "mixed datatypes scan",
              "scan_accuracy_metrics": "accuracy scan", "scan_accuracy_metrics_rca": "root-cause scan (accuracy)",
              "scan_drift_metrics_rca": "root-cause scan (feature drift)"}
# the other scans of a snapshot that take Spark datasets, run when asked for
OTHER_SCAN_NAMES = {"scan_concept_drift_metrics": "concept drift scan", "scan_data_issues": "data issues scan",
                    "scan_duplicate_rows": "duplicate rows scan",
                    "scan_categorical_data_metrics": "categorical data metrics scan",
                    "unknown_missing_categories_scan": "unknown/missing categories scan",
                    "scan_target_leakage": "target leakage scan", "scan_demographic_leakage": "demographic leakage scan",
                    "scan_bias_metrics": "bias scan", "scan_bias_metrics_rca": "root-cause scan (bias)",
                    "scan_target_drift_metrics_rca": "root-cause scan (target drift)"}
SCANS = os.environ.get("ZQ_SPARK_SCALE_SCANS", ",".join(SCAN_NAMES)).split(",")
SCAN_NAMES.update(OTHER_SCAN_NAMES)
unknown_scans = [method for method in SCANS if method not in SCAN_NAMES]
if unknown_scans:
    raise SystemExit(f"ZQ_SPARK_SCALE_SCANS: no such scan {', '.join(unknown_scans)}; the scans: {', '.join(SCAN_NAMES)}")
# the scans that read a protected attribute: asked for, the datasets are bias datasets of PROTECTED
BIAS_SCANS = {"scan_bias_metrics", "scan_bias_metrics_rca", "scan_demographic_leakage"}
CORE_SCANS = os.environ.get("ZQ_SPARK_SCALE_CORE_SCANS", ",".join(SCANS)).split(",")
CORE_SIDE = os.environ.get("ZQ_SPARK_SCALE_CORE", "1") != "0"
WARM_UP = os.environ.get("ZQ_SPARK_SCALE_WARM_UP", "1") != "0"
WARM_UP_ROWS = 50_000
RANDOM_NUMBERS = os.environ.get("ZQ_SPARK_SCALE_NUMBERS", "lattice") == "random"

NUMERIC = [f"n{index}" for index in range(12)]
TEXT = [f"t{index}" for index in range(6)]


SNAPSHOT_STEP = "create the snapshot"


def session():
    from pyspark.sql import SparkSession

    cores = int(MASTER[len("local["):-1]) if MASTER.startswith("local[") and MASTER[6:-1].isdigit() else 4
    spark = (SparkSession.builder.master(MASTER).appName("zq-bench-spark-scale")
             .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", str(2 * cores))
             .config("spark.sql.execution.arrow.pyspark.enabled", "true")
             .config("spark.driver.memory", os.environ.get("ZQ_SPARK_SCALE_DRIVER_MEMORY", "6g"))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def source_frame(spark, rows, shift):
    """20 columns from the row number: numbers of several spreads (shifted by
    `shift` in the comparison frame), text codes of 3 to 200 values, a 0/1
    target and a prediction that agrees with it on 80% of the rows of each split."""
    import pyspark.sql.functions as F

    row = F.col("id")
    columns = [row.alias("row_id")]
    for index, name in enumerate(NUMERIC):
        if RANDOM_NUMBERS:
            # normal noise of its own seed per frame: equal in law but for the shift
            number = F.randn(seed=1000 * index + (1 if shift else 0)) * (10.0 ** (3 - index % 4))
        else:
            number = (row * (7919 + 104729 * index)) % 1000003 / (10.0 ** (index % 4))
        columns.append((number + shift * index).alias(name))
    for index, name in enumerate(TEXT):
        codes = (3, 7, 12, 30, 80, 200)[index]
        columns.append(F.concat(F.lit(f"{name}_"), ((row * (31 + index)) % codes).cast("string")).alias(name))
    columns.append(((row * 3 + 1) % 7 < 3).cast("int").alias("y"))
    target = ((row * 3 + 1) % 7 < 3).cast("int")
    # wrong on the rows whose number ends in 0-4 modulo 25: a fifth of every split
    # (the validation split is the rows divisible by 5)
    columns.append(F.when((row % 25) < 5, 1 - target).otherwise(target).alias("p"))
    frame = spark.range(rows).select(*columns).repartition(spark.sparkContext.defaultParallelism).cache()
    frame.count()
    return frame


ROLES = dict(feature_names=NUMERIC + TEXT + ["row_id"], categorical_features=TEXT, continuous_features=NUMERIC,
             id_features=["row_id"], target_name="y")
# the protected attribute of the bias scans: the text column of 3 values, its first two the groups
PROTECTED = "t0"
BIAS_PARAMS = dict(protected=PROTECTED, privileged="t0_0", unprivileged="t0_1", positive_outcome_label=1,
                   negative_outcome_label=0)


# ---------------------------------------------------------------- measuring

def known_jobs(context):
    return set(context.statusTracker().getJobIdsForGroup(None))


def peak_kib(pid):
    """VmHWM of a process in KiB, None where /proc does not say."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def reset_peak(pid):
    """Resets VmHWM (Linux: writing 5 to clear_refs); false where not allowed."""
    try:
        pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def jvm_pid(spark):
    process = getattr(spark.sparkContext._gateway, "proc", None)
    return getattr(process, "pid", None)


class Outcome:
    def __init__(self, seconds=None, jobs=None, error=None):
        self.seconds, self.jobs, self.error = seconds, jobs, error


def timed(call, context=None):
    """Runs `call` on this thread (the Spark datasets read the thread's active
    session); a timer cancels the Spark jobs still running when the step
    time limit passes, which ends the step with Spark's cancellation."""
    before = known_jobs(context) if context is not None else set()
    expired = threading.Event()

    def cancel():
        expired.set()
        if context is not None:
            context.cancelAllJobs()

    timer = threading.Timer(STEP_TIMEOUT, cancel)
    timer.daemon = True
    timer.start()
    seconds = error = None
    try:
        started = time.perf_counter()
        call()
        seconds = time.perf_counter() - started
    except Exception as failure:  # noqa: BLE001  reported, not raised
        text = str(failure).strip()
        error = f"{type(failure).__name__}: {text.splitlines()[0] if text else ''}"[:300]
    finally:
        timer.cancel()
    if expired.is_set():
        error, seconds = f"TIMED OUT after {STEP_TIMEOUT:.0f} s", None
    jobs = len(known_jobs(context) - before) if context is not None else None
    return Outcome(seconds, jobs, error)


def core_words(outcome):
    if not outcome.error:
        return f"{outcome.seconds:.2f} s"
    return outcome.error if outcome.error.startswith("not run") else "FAILED " + outcome.error


def report_step(report_ratio, name, spark_outcome, core_outcome, core_side):
    if spark_outcome.error or core_outcome.error:
        print(f"{name:<44} Spark {'FAILED ' + spark_outcome.error if spark_outcome.error else f'{spark_outcome.seconds:.2f} s'}"
              f" ({spark_outcome.jobs} Spark jobs); core "
              f"{core_words(core_outcome)}", flush=True)
        return
    ratio = spark_outcome.seconds / core_outcome.seconds if core_outcome.seconds > 0 else float("inf")
    report_ratio(name, spark_outcome.seconds, core_outcome.seconds,
                 f"(Spark {ratio:,.2f}x {core_side}, {spark_outcome.jobs} Spark jobs)")


# ---------------------------------------------------------------- the run

def run(best_of, report_ratio):
    del best_of  # each step runs once: the scans store what they find
    store = tempfile.mkdtemp(prefix="zq-bench-scale-")
    os.environ["ZORQ_QUORVEL_DSN"] = f"sqlite:///{store}/core.db"
    import warnings

    import zorq_quorvel.spark  # noqa: F401  registers the Spark calculations
    from zorq_quorvel.core import projects
    from zorq_quorvel.core.biasparams import BiasParams
    from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
    from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
    from zorq_quorvel.core.models import PrecalculatedModel
    from zorq_quorvel.spark import datasets as spark_datasets
    from zorq_quorvel.spark.models import SparkPrecalculatedModel

    bias = bool(BIAS_SCANS.intersection(SCANS))
    bias_params = {"bias_params": BiasParams(**BIAS_PARAMS)} if bias else {}
    spark_dataset = (lambda **roles: spark_datasets.BiasSparkDataset(protected_name=PROTECTED, **roles)) if bias \
        else spark_datasets.SimpleSparkDataset
    warnings.simplefilter("ignore")
    spark = session()
    context = spark.sparkContext
    project = projects.open("spark-scale")
    jvm = jvm_pid(spark)
    print(f"master {MASTER}, sizes {SIZES}, step limit {STEP_TIMEOUT:.0f} s, driver JVM pid {jvm}")
    if WARM_UP:
        # charged to neither side: see the module's help
        warm = source_frame(spark, WARM_UP_ROWS, 0.0)
        started = time.perf_counter()
        warm.toPandas()
        print(f"session warm-up: one Arrow transfer of {WARM_UP_ROWS:,} rows, {time.perf_counter() - started:.2f} s"
              " (timed apart, charged to neither side)", flush=True)
        warm.unpersist()

    for rows in SIZES:
        tag = f"n={rows:>10,}"
        reference, current = source_frame(spark, rows, 0.0), source_frame(spark, rows, 0.5)
        kept = ROLES["feature_names"] + ["y"]
        training = reference.where("row_id % 5 != 0").select(*kept)
        validation = reference.where("row_id % 5 = 0").select(*kept)
        resets = reset_peak(os.getpid()), reset_peak(jvm) if jvm else False
        built = {}

        def build_spark():
            built["dataset"] = spark_dataset(training_data=training, validation_data=validation, name="reference",
                                             **ROLES)
            built["comparison"] = spark_dataset(training_data=current.select(*kept), name="current", **ROLES)
            # the model sees the feature columns (not the id): its stored rows are matched on them;
            # they are read once here (the model caches them itself on its first lookup)
            built["model"] = SparkPrecalculatedModel(reference.unionByName(current).select(*NUMERIC, *TEXT, "p"), "p")
            built["model"].features.count()

        step_peaks = {}

        def peaked(name, call):
            """The step's outcome; its interpreter peak kept where the peak can be reset."""
            reset = reset_peak(os.getpid())
            outcome = timed(call, context)
            if reset:
                step_peaks[name] = peak_kib(os.getpid())
            # said at once too, so that a step that never returns keeps the figures of those before it
            peak = f", interpreter peak {step_peaks[name] / 1024:,.0f} MiB" if step_peaks.get(name) else ""
            print(f"  Spark step done: {name} {tag}: "
                  f"{'FAILED ' + outcome.error if outcome.error else f'{outcome.seconds:.2f} s'}"
                  f" ({outcome.jobs} Spark jobs{peak})", flush=True)
            return outcome

        spark_steps = {"build the two datasets": peaked("build the two datasets", build_spark)}

        def create_spark():
            built["snapshot"] = project.snapshots.create(name=f"spark {rows}", dataset=built["dataset"],
                                                         model=built["model"], comparison_dataset=built["comparison"],
                                                         **bias_params)

        spark_steps[SNAPSHOT_STEP] = peaked(SNAPSHOT_STEP, create_spark) if "model" in built else \
            Outcome(error="no datasets (the build failed)")
        snapshot = built.get("snapshot")
        scans = [(SCAN_NAMES[method], method) for method in SCANS]
        for name, method in scans:
            if snapshot is None:
                spark_steps[name] = Outcome(error="no snapshot (the build failed)")
                continue
            spark_steps[name] = peaked(name, lambda: getattr(snapshot, method)())
        python_peak, jvm_peak = max([kib for kib in step_peaks.values() if kib] or [peak_kib(os.getpid())]), \
            peak_kib(jvm) if jvm else None
        cached = [getattr(built.get(name), "_all_data", None) for name in ("dataset", "comparison")]
        # the model's own cached copy of its stored rows (partitioned for its lookups) goes too
        model_frames = [getattr(built.get("model"), name, None) for name in ("features", "_stored_rows")]
        for frame in cached + model_frames:
            if frame is not None:
                frame.unpersist()

        # the core: collect both frames through Arrow, then the same work
        collected = {}
        core_reset = reset_peak(os.getpid())

        def build_core():
            started = time.perf_counter()
            reference_rows = reference.toPandas()
            current_rows = current.toPandas()
            collected["collect seconds"] = time.perf_counter() - started
            features = NUMERIC + TEXT + ["row_id"]
            train_rows = reference_rows[reference_rows["row_id"] % 5 != 0].reset_index(drop=True)
            valid_rows = reference_rows[reference_rows["row_id"] % 5 == 0].reset_index(drop=True)
            if bias:
                roles = dict(target_feature="y", protected_feature=PROTECTED, cont_features=NUMERIC,
                             cat_features=[name for name in TEXT if name != PROTECTED], id_features=["row_id"])
                collected["dataset"] = BiasDatasetBuilder.from_split_dataframes(
                    train_rows[features + ["y"]], valid_rows[features + ["y"]], dataset_name="reference",
                    **roles).set_categorical_target().build()
                collected["comparison"] = BiasDatasetBuilder.from_split_dataframes(
                    current_rows[features + ["y"]], dataset_name="current", **roles).set_categorical_target().build()
            else:
                collected["dataset"] = SimplePandasDataset(
                    x_train=train_rows[features], y_train=train_rows["y"], x_valid=valid_rows[features],
                    y_valid=valid_rows["y"], name="reference", **ROLES)
                collected["comparison"] = SimplePandasDataset(x_train=current_rows[features],
                                                              y_train=current_rows["y"], name="current", **ROLES)
            both = [reference_rows[features + ["p"]], current_rows[features + ["p"]]]
            collected["model"] = PrecalculatedModel(pd.concat(both).drop_duplicates("row_id"), "p")

        if not CORE_SIDE:
            build_core = None
        core_steps = {"build the two datasets": timed(build_core) if build_core else
                      Outcome(error="not run (ZQ_SPARK_SCALE_CORE=0)")}

        def create_core():
            collected["snapshot"] = project.snapshots.create(name=f"core {rows}", dataset=collected["dataset"],
                                                             model=collected["model"],
                                                             comparison_dataset=collected["comparison"], **bias_params)

        if not CORE_SIDE:
            core_steps[SNAPSHOT_STEP] = Outcome(error="not run (ZQ_SPARK_SCALE_CORE=0)")
        elif "dataset" not in collected:
            core_steps[SNAPSHOT_STEP] = Outcome(error="no datasets (the build failed)")
        else:
            core_steps[SNAPSHOT_STEP] = timed(create_core)
            if not core_steps[SNAPSHOT_STEP].error:
                core_steps[SNAPSHOT_STEP].seconds += collected["collect seconds"]
        core_snapshot = collected.get("snapshot")
        for name, method in scans:
            if not CORE_SIDE:
                core_steps[name] = Outcome(error="not run (ZQ_SPARK_SCALE_CORE=0)")
                continue
            if method not in CORE_SCANS:
                core_steps[name] = Outcome(error="not run on the core side (ZQ_SPARK_SCALE_CORE_SCANS)")
                continue
            if core_snapshot is None:
                core_steps[name] = Outcome(error="no snapshot (the build failed)")
                continue
            core_steps[name] = timed(lambda: getattr(core_snapshot, method)())
            if not core_steps[name].error:
                core_steps[name].seconds += collected["collect seconds"]
        core_peak = peak_kib(os.getpid())

        for name in spark_steps:
            report_step(report_ratio, f"{name} {tag}", spark_steps[name], core_steps[name],
                        "collect+core")
        finished = [name for name in spark_steps if not spark_steps[name].error and not core_steps[name].error]
        if finished:
            spark_total = sum(spark_steps[name].seconds for name in finished)
            # the rows are collected once for all the core's steps (in its build)
            scans_done = len([name for name in finished if not name.startswith("build")])
            once = 0 if "build the two datasets" in finished else 1
            core_total = sum(core_steps[name].seconds for name in finished) - \
                collected.get("collect seconds", 0.0) * (scans_done - once)
            print(f"{'steps both sides finished ' + tag:<58} Spark {spark_total:.2f} s, collect+core {core_total:.2f} s,"
                  f" ratio {spark_total / core_total:.2f}x", flush=True)
        mib = lambda kib: "unknown" if kib is None else f"{kib / 1024:,.0f} MiB"  # noqa: E731
        print(f"driver peak during the Spark steps {tag}: interpreter {mib(python_peak)}, JVM {mib(jvm_peak)}"
              f"{'' if all(resets) else ' (peak since start: not resettable here)'}", flush=True)
        if step_peaks:
            print(f"interpreter peak per Spark step {tag}: " +
                  ", ".join(f"{name} {mib(kib)}" for name, kib in step_peaks.items()), flush=True)
        if CORE_SIDE:
            print(f"interpreter peak during collect+core {tag}: {mib(core_peak)}"
                  f"{'' if core_reset else ' (peak since start: not resettable here)'}", flush=True)
        del collected, core_snapshot
        reference.unpersist()
        current.unpersist()
    spark.stop()


def main():
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)


if __name__ == "__main__":
    main()

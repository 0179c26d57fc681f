"""A mixed-datatype check of the user's, registered for the length of a
`with` block: it answers the number of rows it is handed and keeps each
column it reads."""
import contextlib

from zorq_quorvel.core.metrics.mixed_datatypes import (mixed_datatypes_metric, register_mixed_datatypes_metric,
                                                       reset_metric_registry)


@contextlib.contextmanager
def rows_read_check():
    seen = []

    @mixed_datatypes_metric
    def rows_read(dataset=None):
        seen.append(dataset)
        return len(dataset)

    register_mixed_datatypes_metric(rows_read)
    try:
        yield seen
    finally:
        reset_metric_registry()

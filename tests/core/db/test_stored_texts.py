"""Texts the core store keeps are stored with their passwords hidden, by
whichever road they reach it: a row object's attribute, or the bulk insert
of a scan's results."""
import pytest
import sqlalchemy as sa

LEAKY = "lost postgresql://app:topsecret1@db/x and password=hunter22!"
MASKED = "lost postgresql://app:***@db/x and password=***"


def stored(session, table, column):
    session.commit()
    return session.execute(sa.select(getattr(table, column))).scalars().all()


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_a_scan_log_set_on_the_row_is_masked(session):
    from zorq_quorvel.core.db.models import Scan

    scan = Scan(name="s", log=LEAKY)
    session.add(scan)
    assert scan.log == MASKED
    scan.log = LEAKY + " again"
    assert stored(session, Scan, "log") == [MASKED + " again"]


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_the_issue_texts_of_a_scan_result_are_masked(session):
    from zorq_quorvel.core.db.models import Issue, Scan
    from zorq_quorvel.core.db.models.scan import store_scan_results

    scan = Scan(name="s")
    session.add(scan)
    session.commit()
    store_scan_results(session, scan, issues=[{"issue": LEAKY, "value": LEAKY, "record": LEAKY, "feature": "age"}])
    (row,) = session.query(Issue).all()
    assert (row.issue, row.value, row.record, row.feature) == (MASKED, MASKED, MASKED, "age")

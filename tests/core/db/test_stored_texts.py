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


@pytest.mark.parametrize("text, masked", [
    # a URL's password holding what ends a URL in running text
    ("postgresql://app:it's-42@db/prod", "postgresql://app:***@db/prod"),
    ("postgresql://app:my pass@db/prod failed", "postgresql://app:***@db/prod failed"),
    ("'postgresql://app:q`x<y>z@db/prod'", "'postgresql://app:***@db/prod'"),
    ('{"url": "postgresql://app:my pass@db/prod"}', '{"url": "postgresql://app:***@db/prod"}'),
    ("postgresql://app:a b@c@db/prod", "postgresql://app:***@db/prod"),
    # JSON inside a JSON string, one and two levels deep
    ('{"b": "{\\"password\\": \\"hunter22\\"}"}', '{"b": "{\\"password\\": \\"***\\"}"}'),
    ('{"b": "{\\"c\\": \\"{\\\\\\"pwd\\\\\\": \\\\\\"hunter22\\\\\\"}\\"}"}',
     '{"b": "{\\"c\\": \\"{\\\\\\"pwd\\\\\\": \\\\\\"***\\\\\\"}\\"}"}'),
    # a Perl hash, a command line, XML
    ("password => 'hunter22'", "password => '***'"),
    ('{"password" => "hunter22", x => 1}', '{"password" => "***", x => 1}'),
    ("run --password hunter22 --verbose", "run --password *** --verbose"),
    ("run --db-password=hunter22", "run --db-password=***"),
    ("['--password', 'hunter22', '-v']", "['--password', '***', '-v']"),
    ("<password>hunter22</password>", "<password>***</password>"),
    ("<db><password>hunter22</password></db>", "<db><password>***</password></db>"),
    ('<password type="plain">hunter22</password>', '<password type="plain">***</password>'),
    # a Python repr's bytes keep their prefix
    ("{'password': b'hunter22', 'n': 1}", "{'password': b'***', 'n': 1}"),
    # a keyed value ends where the text it is written in ends, and after ":" at a comma
    ('{"dsn": "host=h password=pw"}', '{"dsn": "host=h password=***"}'),
    ("password: hunter22, user: al", "password: ***, user: al"),
    ("PASSWORD=it's-42 host=h", "PASSWORD=*** host=h"),
    # nothing to hide: a host's port, an address, a secret's name alone
    ("http://localhost:8080 and me@example.org", "http://localhost:8080 and me@example.org"),
    ("https://example.org/a:b c@d", "https://example.org/a:b c@d"),
    ("no key here, password_hash=abc", "no key here, password_hash=abc"),
    ("--password --verbose", "--password --verbose"),
    ("<password/> and <password /> fields", "<password/> and <password /> fields"),
    ("{'password': False, 'secret': None}", "{'password': False, 'secret': None}"),
])
def test_passwords_in_every_form_are_hidden_and_nothing_else(text, masked):
    from zorq_quorvel.core.db.models import Scan

    assert Scan(name="s", log=text).log == masked


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_an_issue_record_in_json_stays_json_with_its_keys(session):
    import json

    from zorq_quorvel.core.db.models import Issue, Scan
    from zorq_quorvel.core.db.models.scan import store_scan_results

    scan = Scan(name="s")
    session.add(scan)
    session.commit()
    record = json.dumps({"user_secret": 5, "age": 40, "password=a": "x", "password=b": "y"})
    store_scan_results(session, scan, issues=[{"issue": "i", "record": record, "feature": "age"}])
    (row,) = session.query(Issue).all()
    assert json.loads(row.record) == {"user_secret": "***", "age": 40, "password=a": "x", "password=b": "y"}

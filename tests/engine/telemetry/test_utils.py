import hashlib
import hmac
import os
import stat
import uuid

import pytest

from zorq_quorvel.engine.telemetry import get_anonymous_user_id
from zorq_quorvel.engine.telemetry import utils


@pytest.fixture
def config_home(tmp_path, monkeypatch):
    """A fresh per-user configuration folder (not yet created)."""
    home = tmp_path / "config-home"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(home))
    monkeypatch.delenv("ANONYMOUS_ID_KEY", raising=False)
    return home / "zorq_quorvel"


def expected(key, message):
    return uuid.UUID(bytes=hmac.new(key, message, hashlib.sha256).digest()[:16])


def test_hardware_address_identifier_is_stable_and_keyed(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0242AC110002)
    monkeypatch.setenv("ANONYMOUS_ID_KEY", "k" * 21)
    first = get_anonymous_user_id()
    assert first == get_anonymous_user_id() == expected(b"k" * 21, bytes.fromhex("0242AC110002"))
    assert not (config_home / "zorq-userid.txt").exists()
    monkeypatch.setenv("ANONYMOUS_ID_KEY", "j" * 21)
    assert get_anonymous_user_id() != first


def test_without_a_key_setting_a_private_key_is_made_once_and_kept(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0242AC110002)
    first = get_anonymous_user_id()
    key_file = config_home / "zorq-anonymous-id.key"
    key = key_file.read_bytes()
    assert len(key) == 21 and stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert first == get_anonymous_user_id() == expected(key, bytes.fromhex("0242AC110002"))


@pytest.mark.parametrize("node, stable", [(0x0242AC110002, True), (0x0142AC110002, False), (0xFF0000000000, False)])
def test_multicast_nodes_are_not_stable(monkeypatch, node, stable):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    assert utils._get_stable_node() == (node if stable else None)


def test_fallback_identifier_is_made_in_a_new_folder_and_reused(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0142AC110002)
    monkeypatch.setenv("ANONYMOUS_ID_KEY", "k" * 21)
    first = get_anonymous_user_id()
    kept = (config_home / "zorq-userid.txt").read_text()
    assert uuid.UUID(kept) and len(kept) == 36
    assert first == get_anonymous_user_id() == expected(b"k" * 21, uuid.UUID(kept).bytes)
    (config_home / "zorq-userid.txt").unlink()
    assert get_anonymous_user_id() != first


def test_fallback_file_with_blanks_is_accepted_and_a_bad_one_is_an_error(config_home, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0142AC110002)
    monkeypatch.setenv("ANONYMOUS_ID_KEY", "k" * 21)
    config_home.mkdir(parents=True)
    kept = uuid.UUID(int=1)
    (config_home / "zorq-userid.txt").write_text(f"  {kept}\n")
    assert utils._get_or_create_fallback_id() == kept
    assert get_anonymous_user_id() == expected(b"k" * 21, kept.bytes)
    (config_home / "zorq-userid.txt").write_text("not a uuid")
    with pytest.raises(ValueError):
        get_anonymous_user_id()


def test_version_digit_is_whatever_the_digest_gives(config_home, monkeypatch):
    digits = set()
    for node in range(0x020000000000, 0x020000000000 + 40):
        monkeypatch.setattr(uuid, "getnode", lambda node=node: node)
        monkeypatch.setenv("ANONYMOUS_ID_KEY", "k" * 21)
        digits.add(str(get_anonymous_user_id())[14])
    assert len(digits) > 1

"""Masking of long texts built to trouble a scanner: a JSON text of 4,000 to
64,000 entries, each a stray quote or backslash in one text and a secret
under the next key, written at the top and again inside a JSON string. The
reference is json.loads + json.dumps of the same text, measured in the same
run: linear in the text, so a ratio that stays level as the text grows
says the masking is linear too (a quadratic scan would fall 16-fold)."""
import json


def attack_text(entries):
    rows = {f"k{index}": {"x": "password='" if index % 2 else 'a"b\\', f"pwd{index}": f"hunter22{index}"}
            for index in range(entries)}
    return json.dumps({"b": json.dumps(rows), "plain": rows})


def run(best_of, report):
    from zorq_quorvel.engine.db.models.model_test import ModelTestLogs

    def mask(text):
        return ModelTestLogs(test_name=text).test_name

    for entries in (4_000, 16_000, 64_000):
        text = attack_text(entries)
        masked = mask(text)
        assert "hunter22" not in masked and json.loads(masked).keys() == {"b", "plain"}
        ours = best_of(lambda: mask(text), repeat=3)
        reference = best_of(lambda: json.dumps(json.loads(text)), repeat=3)
        report(f"mask, {len(text) / 1e6:.1f} MB of stray quotes and secrets", ours, reference,
               "(reference: json.loads + json.dumps)")

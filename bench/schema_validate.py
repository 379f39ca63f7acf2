"""ZOLKSchemaValidator against jsonschema and fastjsonschema on the same schema and JSON texts.

zolk takes the document as JSON text; the peers take Python values, so their side of each
call is json.loads(text) followed by the validation (both peers' validators are compiled
once, outside the timing). A second figure per document gives the peers the value already
parsed: what a caller holding Python values, not text, would see. Documents: a small
object, about 1 KB and about 100 KB, and a string for the string keywords; all are valid,
so every keyword runs to the end.

    PYTHONPATH=build/dev .venv/bin/python bench/schema_validate.py
"""
import json
import os
import sys

import fastjsonschema
import jsonschema

sys.path.insert(0, os.path.dirname(__file__))
from harness import compare  # noqa: E402

import zolk  # noqa: E402

SCHEMA = {"type": "object", "required": ["id", "name", "email", "tags"]}
STRING_SCHEMA = {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z0-9_]+$"}


def user(i):
    return {"id": i, "name": f"user {i}", "email": f"user{i}@example.com", "active": i % 2 == 0,
            "score": i * 1.25, "tags": ["alpha", "beta", str(i)]}


def document_of_size(target):
    doc = {"id": 1, "name": "n", "email": "e@example.com", "tags": [], "items": []}
    while len(json.dumps(doc)) < target:
        doc["items"].append(user(len(doc["items"])))
    return json.dumps(doc)


def main():
    documents = [
        ("small", SCHEMA, json.dumps({"id": 1, "name": "a", "email": "a@b.co", "tags": []}), 20000),
        ("1 KB", SCHEMA, document_of_size(1024), 5000),
        ("100 KB", SCHEMA, document_of_size(100 * 1024), 50),
        ("string", STRING_SCHEMA, json.dumps("user_name_42"), 20000),
    ]
    for label, schema, text, inner in documents:
        ours = zolk.ZOLKSchemaValidator(json.dumps(schema))
        assert str(ours.validate_json(text)) == "Validation passed"
        fast = fastjsonschema.compile(schema)
        slow = jsonschema.validators.validator_for(schema)(schema)
        assert slow.is_valid(json.loads(text))
        fast(json.loads(text))
        name = f"schema {label} ({len(text)} bytes)"
        compare(name, lambda: ours.validate_json(text), lambda: fast(json.loads(text)),
                inner=inner, peer_name="fastjsonschema")
        compare(name, lambda: ours.validate_json(text), lambda: slow.is_valid(json.loads(text)),
                inner=max(1, inner // 5), rounds=11, peer_name="jsonschema")
        value = json.loads(text)
        compare(name + ", peer given the parsed value", lambda: ours.validate_json(text), lambda: fast(value),
                inner=inner, peer_name="fastjsonschema")


if __name__ == "__main__":
    main()

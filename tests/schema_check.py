"""Every JSON report the tool's tests kept, validated against the published
schema; names each one that does not validate, and why.
    schema_check.py SCHEMA FOLDER
"""
import json
import os
import sys

import jsonschema

schema_path, folder = sys.argv[1:3]
schema = json.load(open(schema_path))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
names = sorted(n for n in os.listdir(folder) if n.endswith(".json")) if os.path.isdir(folder) else []
bad = 0
for name in names:
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        report = json.load(f)
    for error in validator.iter_errors(report):
        bad += 1
        print(f"{name}: {'/'.join(str(p) for p in error.absolute_path) or '(top)'}: {error.message}")
print(f"schema: {len(names)} reports, {bad} errors")
sys.exit(1 if bad or not names else 0)

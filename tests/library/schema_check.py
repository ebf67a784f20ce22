"""Every JSON report the tool's tests kept, validated against the published
schema with its formats checked; names each one that does not validate, and
why.
    schema_check.py SCHEMA FOLDER
"""
import datetime
import json
import os
import re
import sys

import jsonschema

# jsonschema checks "date-time" only when the rfc3339-validator package is
# there, and passes any string otherwise; Debian does not package it. The
# RFC 3339 rule is small enough to give the checker here when it has none.
checker = jsonschema.FormatChecker()
if "date-time" not in checker.checkers:
    RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")

    @checker.checks("date-time", raises=ValueError)
    def date_time(text):
        if not isinstance(text, str):
            return True
        m = RFC3339.match(text)
        if not m:
            return False
        year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
        datetime.datetime(year, month, day, hour, minute, min(second, 59))  # a leap second is 60
        return second <= 60 and (m.group(8) in "Zz" or int(m.group(8)[1:3]) < 24 and int(m.group(8)[4:]) < 60)

# A checker that passes anything would pass every report: it must refuse these.
for wrong in ["", "2026-12-23", "2026-13-01T00:00:00Z", "2026-12-23T05:44:46.123456", "2026-02-30T00:00:00Z"]:
    if checker.conforms(wrong, "date-time"):
        sys.exit(f"schema: the date-time check passes {wrong!r}: formats are not checked")
if not checker.conforms("2026-12-23T05:44:46.123456Z", "date-time"):
    sys.exit("schema: the date-time check refuses a time the tool writes")

schema_path, folder = sys.argv[1:3]
schema = json.load(open(schema_path))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema, format_checker=checker)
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

#!/usr/bin/env python3
"""Validates every JSON report and --inspect listing that a stage of make test collected
(CAPSULE_JSON_COLLECT, tests/process.h) against its schema, in one process.

    validate_json.py SCHEMAS FOLDER

SCHEMAS holds report.schema.json and flash-listing.schema.json (draft 2020-12); FOLDER holds
NAME.json, each document as the simulator printed it, and NAME.command, the command line that
printed it. A document is a report when it names "report_version" and a listing when it names
"listing_version"; its version must be the schema's. Every document that does not validate is
named with its command, the place in it and the problem, and the exit status is 1; the last
line gives the counts.
"""
import json
import os
import sys

import jsonschema

KINDS = {"report_version": "report.schema.json", "listing_version": "flash-listing.schema.json"}


def load_validators(folder):
    validators = {}
    for key, name in KINDS.items():
        with open(os.path.join(folder, name), encoding="utf-8") as text:
            schema = json.load(text)
        jsonschema.Draft202012Validator.check_schema(schema)
        validators[key] = jsonschema.Draft202012Validator(schema)
    return validators


def command_of(path):
    try:
        with open(path[: -len(".json")] + ".command", encoding="utf-8") as text:
            return " ".join(line for line in text.read().splitlines())
    except OSError:
        return "(no command recorded)"


def problems_of(validators, path):
    try:
        with open(path, encoding="utf-8") as text:
            document = json.load(text)
    except ValueError as error:
        return "other", [f"not JSON: {error}"]
    kind = next((key for key in KINDS if isinstance(document, dict) and key in document), None)
    if kind is None:
        return "other", ["names neither report_version nor listing_version"]
    errors = sorted(validators[kind].iter_errors(document), key=lambda error: list(error.absolute_path))
    return kind, ["/".join(str(part) for part in error.absolute_path) + ": " + error.message[:300] for error in errors]


def main():
    if len(sys.argv) != 3:
        print("usage: validate_json.py SCHEMAS FOLDER", file=sys.stderr)
        return 2
    validators = load_validators(sys.argv[1])
    folder = sys.argv[2]
    names = sorted(name for name in os.listdir(folder) if name.endswith(".json")) if os.path.isdir(folder) else []
    counts = {"report_version": 0, "listing_version": 0, "other": 0}
    invalid = 0
    for name in names:
        path = os.path.join(folder, name)
        kind, problems = problems_of(validators, path)
        counts[kind] += 1
        if problems:
            invalid += 1
            print(f"json: {path} (from: {command_of(path)}) does not validate:")
            for problem in problems[:5]:
                print(f"  {problem}")
    print(f"json: {counts['report_version']} reports and {counts['listing_version']} listings validated against "
          f"their schemas, {invalid} invalid")
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The schemas and their validator hold the reports' rules: a report and a listing as the
simulator prints them validate, and a copy of each with one rule broken (a boot mode as a
number, a field left out rather than null) fails, named by its field.

    validate_json_test.py ROOT SIMULATOR
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT, SIMULATOR = sys.argv[1:3]


def printed(*arguments):
    return json.loads(subprocess.run([SIMULATOR, *arguments], capture_output=True, text=True, check=True).stdout)


def main():
    report = printed("--json")
    listing = printed("--inspect", os.path.join(os.path.dirname(SIMULATOR), "firmware", "CapsuleHandoffPei.ffs"), "--json")
    number_mode = dict(report, boot_mode=int(report["boot_mode"], 16))
    without_stopped = {key: value for key, value in report.items() if key != "stopped"}
    without_base = {key: value for key, value in listing.items() if key != "base"}
    with tempfile.TemporaryDirectory() as folder:
        for name, document in (("report", report), ("listing", listing), ("number_mode", number_mode),
                               ("without_stopped", without_stopped), ("without_base", without_base)):
            with open(os.path.join(folder, name + ".json"), "w", encoding="utf-8") as out:
                json.dump(document, out)
        run = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "validate_json.py"),
                              os.path.join(ROOT, "docs", "schemas"), folder], capture_output=True, text=True)
    print(run.stdout, end="")
    expected = ["number_mode.json", "boot_mode: 18", "without_stopped.json", "'stopped' is a required property",
                "without_base.json", "'base' is a required property",
                "json: 3 reports and 2 listings validated against their schemas, 3 invalid"]
    missing = [text for text in expected if text not in run.stdout]
    if run.returncode != 1 or missing or "/report.json" in run.stdout or "/listing.json" in run.stdout:
        print(f"validate_json_test: exit {run.returncode}; not said: {missing}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs every sample of the documents and compares its output with the output they show.

A sample is a fenced block whose info string is `console`, in README.md or docs/*.md:

    ```console
    $ build/capsule-handoff-sim --help | head -n 1
    expected output, line by line
    ```

Each line that begins with "$ " is a command, run by bash in the repository's root; the
lines after it, up to the next command or the end of the block, are what it prints
(standard output and standard error together). A command must exit with status 0: a sample
that shows a failure says so itself (`...; echo "exit status $?"`). Output is compared line
by line, trailing spaces aside. What varies from run to run is marked in the document:
    …         (alone on a line) any number of lines, none included
    text … x  (within a line) any text in that place
A command's output that differs fails the sample until the document is updated; on a
failure the output as it came is printed, to paste into the document.
The samples use what make test builds before its samples stage (build/, build/ia32/,
build/fuzzer/) and QEMU, so they are run last.

    doc_samples.py [ROOT]                        run every sample
    doc_samples.py ROOT --only TEXT              run the samples whose command contains TEXT
                                                 (--only again: any of the texts)
    doc_samples.py ROOT --update                 run them, and write the output that came into
                                                 each failing sample that marks nothing as
                                                 varying (one that does is left to be edited)
    doc_samples.py ROOT --output-of CMD FILE     compare FILE with the output the sample of
                                                 command CMD shows (for a command such as
                                                 `make test`, which cannot run inside itself)
    doc_samples.py ROOT --only TEXT --record DIR run the samples whose command contains TEXT
                                                 and keep what each printed in DIR, for a later
                                                 run to compare instead of running them again
With DOC_SAMPLES_RAN=DIR in the environment, a sample whose command a --record run kept in
DIR is compared with the output kept there and is not run again: make test runs its long,
fixed-length samples (fuzzing, the benchmarks, coverage) once, while the fuzz stage waits on
its own fuzzing, and the samples stage checks them with the others. A recording run takes
each block's commands in order, all but the last of each block one after another, then the
last command of every block at once: those are the long runs, and no two blocks share a
build tree's configuring. Recording runs side by side may keep their outputs in one DIR.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys

VARIES = "…"
FENCE = re.compile(r"^(```+|~~~+)\s*(\S*)")


class Sample:
    def __init__(self, path, line, command, block):
        self.path, self.line, self.command, self.expected, self.block = path, line, command, [], block

    def where(self):
        return f"{self.path}:{self.line}"


def documents(root):
    paths = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    paths += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    return paths


def samples_in(path, root):
    """Every command of every console block of one document, with the output shown for it."""
    found, fence, console, sample, block = [], None, False, None, 0
    shown = os.path.relpath(path, root)
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            line = line.rstrip("\n")
            if fence is None:
                match = FENCE.match(line)
                if match:
                    fence, console, sample = match.group(1), match.group(2) == "console", None
                    block = number
                continue
            if line.startswith(fence) and not line.strip().strip(fence[0]):
                fence = None
                continue
            if not console:
                continue
            if line.startswith("$ "):
                sample = Sample(shown, number, line[2:], block)
                found.append(sample)
            elif sample is None:
                raise SystemExit(f"doc_samples: {shown}:{number}: a console block must begin with a command (\"$ \")")
            else:
                sample.expected.append(line)
    if fence is not None:
        raise SystemExit(f"doc_samples: {shown}: a fenced block is not closed")
    return found


def line_pattern(expected):
    return re.compile(".*".join(re.escape(part) for part in expected.split(VARIES)), re.DOTALL)


def matches(expected, actual):
    """True when the actual lines have the shape of the expected ones (see the module's text)."""
    expected = [line.rstrip() for line in expected]
    actual = [line.rstrip() for line in actual]
    patterns = [None if line == VARIES else line_pattern(line) for line in expected]
    # reach[j]: the first j actual lines are matched by the expected lines taken so far.
    reach = [True] + [False] * len(actual)
    for pattern in patterns:
        step = [False] * (len(actual) + 1)
        if pattern is None:
            seen = False
            for j in range(len(actual) + 1):
                seen = seen or reach[j]
                step[j] = seen
        else:
            for j in range(1, len(actual) + 1):
                step[j] = reach[j - 1] and pattern.fullmatch(actual[j - 1]) is not None
        reach = step
    return reach[len(actual)]


def first_difference(expected, actual):
    """A hint for the reader of a failure: the first line where the two part, when it is plain."""
    for i, line in enumerate(expected):
        if VARIES in line:
            return None
        if i >= len(actual) or actual[i].rstrip() != line.rstrip():
            got = actual[i] if i < len(actual) else "(no more output)"
            return f"line {i + 1} of the output: the document shows\n    {line}\n  the command printed\n    {got}"
    return None


def report_failure(sample, actual, why):
    print(f"FAILED {sample.where()}: $ {sample.command}\n  {why}")
    hint = first_difference(sample.expected, actual)
    if hint:
        print("  " + hint)
    print("  the whole output, as it came:")
    for line in actual:
        print("    " + line)


# A command runs as from a user's shell, not as part of the make that runs the tests (a make
# inside one says "Entering directory").
NOT_PASSED_ON = ("MAKELEVEL", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKE_TERMOUT", "MAKE_TERMERR")


def execute(command, root):
    """What the command prints (standard output and error together) and its exit status."""
    environment = {name: value for name, value in os.environ.items() if name not in NOT_PASSED_ON}
    result = subprocess.run(["bash", "-c", command], cwd=root, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=environment)
    return result.stdout.decode("utf-8", "replace").splitlines(), result.returncode


def record(samples, root, folder):
    """Runs the samples as the module's text says and keeps each one's output in the folder;
    the number of commands that did not exit with 0 (each told)."""
    os.makedirs(folder, exist_ok=True)
    blocks = {}
    for sample in samples:
        blocks.setdefault((sample.path, sample.block), []).append(sample)
    results = {}
    for block in blocks.values():
        for sample in block[:-1]:
            results[sample] = execute(sample.command, root)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(blocks))) as pool:
        running = {pool.submit(execute, block[-1].command, root): block[-1] for block in blocks.values()}
        for done in concurrent.futures.as_completed(running):
            results[running[done]] = done.result()
    failed = 0
    for number, sample in enumerate(samples):
        actual, status = results[sample]
        # Named by the command, so that recording runs side by side share the folder.
        name = hashlib.sha1(sample.command.encode("utf-8")).hexdigest()[:16]
        with open(os.path.join(folder, f"{name}.json"), "w", encoding="utf-8") as kept:
            json.dump({"command": sample.command, "status": status, "output": actual}, kept)
        print(f"$ {sample.command}  ({sample.where()}, exit status {status})")
        for line in actual:
            print("    " + line)
        failed += status != 0
    print(f"doc samples: {len(samples)} commands run, their output kept in {folder}, {failed} failed")
    return failed


def recorded(folder):
    """The outputs a recording run kept, by command."""
    kept = {}
    if not folder or not os.path.isdir(folder):
        return kept
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as text:
                entry = json.load(text)
            kept[entry["command"]] = (entry["output"], entry["status"])
    return kept


def run(sample, root, kept=None):
    """The sample's output when it matches the document, else None (and the failure told).
    A command kept by a recording run is not run again: its kept output is compared."""
    actual, status = kept if kept is not None else execute(sample.command, root)
    if status != 0:
        report_failure(sample, actual, f"exit status {status}; a sample's command must exit with 0")
        return False, None
    if not matches(sample.expected, actual):
        report_failure(sample, actual, "its output differs from the output the document shows")
        return False, actual
    return True, actual


def update(root, rewrites):
    """Writes each (sample, output) into its document, in place of the output shown."""
    by_path = {}
    for sample, actual in rewrites:
        by_path.setdefault(sample.path, []).append((sample, actual))
    for shown, edits in by_path.items():
        path = os.path.join(root, shown)
        with open(path, encoding="utf-8") as text:
            lines = text.read().split("\n")
        # From the last sample up, so that earlier line numbers still hold.
        for sample, actual in sorted(edits, key=lambda edit: edit[0].line, reverse=True):
            first = sample.line  # the line after the command, counted from 0
            lines[first:first + len(sample.expected)] = [line.rstrip() for line in actual]
        with open(path, "w", encoding="utf-8") as text:
            text.write("\n".join(lines))
        print(f"doc samples: updated {len(edits)} sample(s) in {shown}")


def main():
    parser = argparse.ArgumentParser(description="Runs the documents' samples and compares their output.")
    parser.add_argument("root", nargs="?", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--only", action="append",
                        help="run only the samples whose command contains this text (given again: any of them)")
    parser.add_argument("--update", action="store_true",
                        help="write the output that came into failing samples that mark nothing as varying")
    parser.add_argument("--output-of", nargs=2, metavar=("COMMAND", "FILE"),
                        help="compare FILE with the output the document shows for COMMAND")
    parser.add_argument("--record", metavar="DIR",
                        help="run the samples (--only) and keep their output in DIR, comparing nothing")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    samples = [sample for path in documents(root) for sample in samples_in(path, root)]

    if args.output_of:
        command, path = args.output_of
        chosen = [sample for sample in samples if sample.command == command]
        if len(chosen) != 1:
            raise SystemExit(f"doc_samples: {len(chosen)} samples of '{command}' in the documents; expected one")
        with open(path, encoding="utf-8") as text:
            actual = text.read().splitlines()
        if matches(chosen[0].expected, actual):
            return 0
        report_failure(chosen[0], actual, f"the output in {path} differs from the output the document shows")
        return 1

    if args.only:
        samples = [sample for sample in samples if any(text in sample.command for text in args.only)]
    if args.record:
        if not args.only:
            raise SystemExit("doc_samples: --record runs the samples --only chooses; give --only")
        return 1 if record(samples, root, os.path.abspath(args.record)) else 0
    kept = recorded(os.environ.get("DOC_SAMPLES_RAN"))
    failed, rewrites = 0, []
    for done, sample in enumerate(samples):
        # For make test's line of how far a long stage has got.
        print(f"progress: doc samples, {done} of {len(samples)} commands run, now {sample.where()}", flush=True)
        # A sample whose output is a record of another run (make test's) is checked by that run.
        if sample.command == "make test":
            continue
        if sample.command in kept:
            print(f"{sample.where()}: compared with the output an earlier run kept: $ {sample.command}")
        passed, actual = run(sample, root, kept.get(sample.command))
        if passed:
            continue
        if args.update and actual is not None and not any(VARIES in line for line in sample.expected):
            rewrites.append((sample, actual))
            continue
        failed += 1
    if rewrites:
        update(root, rewrites)
    print(f"doc samples: {len(samples)} commands, {failed} failed")
    return 1 if failed or not samples else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that the committed vectors are what the oracle computes today, and that morvel-core answers each
vector exactly. Exit 1 on any difference."""
import argparse
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

from generate import modules, render


def same(a, b) -> bool:
    """JSON equality where an integer never equals a float."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--module", help="check only this oracle module")
    args = parser.parse_args()
    failures = 0
    cases = []
    for name, module in modules():
        if args.module and name != args.module:
            continue
        path = pathlib.Path(args.vectors) / f"{name}.json"
        if not path.exists() or path.read_text(encoding="utf-8") != render(module):
            print(f"FAIL {name}.json differs from what the oracle computes (run tools/oracle/generate.py)")
            failures += 1
            continue
        cases += [(name, case) for case in json.loads(path.read_text(encoding="utf-8")) if "command" in case]

    def run(item):
        name, case = item
        run = subprocess.run([args.tool, case["command"]], input=json.dumps(case["input"]).encode(),
                             capture_output=True, timeout=120)
        try:
            answer = json.loads(run.stdout)
        except ValueError:
            answer = None
        if run.returncode != 0 or not same(answer, case["answer"]):
            return (f"FAIL {name}: {case['name']}: expected {case['answer']}, got exit {run.returncode} "
                    f"{run.stdout.decode(errors='replace').strip()[:500]} {run.stderr.decode(errors='replace')[:200]}")
        return None

    checked = len(cases)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() or 2)) as pool:
        for problem in pool.map(run, cases):
            if problem:
                print(problem)
                failures += 1
    print(f"{checked - min(failures, checked)} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

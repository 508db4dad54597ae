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

    # One morvel-core process answers a whole slice of vectors (--batch); slices run side by side.
    def run(chunk):
        lines = "".join(json.dumps({"command": case["command"], "input": case["input"]}) + "\n"
                        for _, case in chunk)
        done = subprocess.run([args.tool, "--batch"], input=lines.encode(), capture_output=True, timeout=600)
        answers = done.stdout.decode(errors="replace").splitlines()
        problems = []
        if done.returncode != 0 or len(answers) != len(chunk):
            return [f"FAIL morvel-core --batch exited {done.returncode} after {len(answers)} of {len(chunk)} "
                    f"answers: {done.stderr.decode(errors='replace')[:500]}"]
        for (name, case), text in zip(chunk, answers):
            try:
                answer = json.loads(text)
            except ValueError:
                answer = None
            if not same(answer, case["answer"]):
                problems.append(f"FAIL {name}: {case['name']}: expected {case['answer']}, got {text[:500]}")
        return problems

    checked = len(cases)
    workers = max(1, min(os.cpu_count() or 1, 4))
    chunks = [cases[i::workers] for i in range(workers) if cases[i::workers]]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for problems in pool.map(run, chunks):
            for problem in problems:
                print(problem)
            failures += len(problems)
    print(f"{checked - min(failures, checked)} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

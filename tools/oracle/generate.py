#!/usr/bin/env python3
"""Writes every oracle module's vectors to tests/vectors/<module>.json.

An oracle module is a file in this folder with a `vectors()` function; its vectors are deterministic."""
import argparse
import importlib
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def modules():
    for path in sorted(HERE.glob("*.py")):
        if path.stem in ("common", "generate", "check_vectors"):
            continue
        module = importlib.import_module(path.stem)
        if hasattr(module, "vectors"):
            yield path.stem, module


def render(module) -> str:
    return json.dumps(module.vectors(), ensure_ascii=False, indent=1) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vectors", default=str(HERE.parent.parent / "tests" / "vectors"))
    args = parser.parse_args()
    out = pathlib.Path(args.vectors)
    out.mkdir(parents=True, exist_ok=True)
    for name, module in modules():
        (out / f"{name}.json").write_text(render(module), encoding="utf-8")
        print(f"wrote {name}.json")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks that each layer of src/ includes only the layers its CMake target links.

Usage: check_layers.py SRC_DIR LAYERS_TABLE

LAYERS_TABLE is written by src/CMakeLists.txt, one line per layer:
"folder: allowed-folder allowed-folder ...". A file of a layer that includes
"other/..." where other is a layer folder not in its line fails the check.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def read_table(path):
    table = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        folder, _, allowed = line.partition(":")
        table[folder.strip()] = set(allowed.split())
    return table


def files_of(src, folder):
    target = src / folder
    if target.is_file():
        return [target]
    return sorted(p for p in target.rglob("*") if p.suffix in (".h", ".cpp"))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    table = read_table(sys.argv[2])
    layers = {folder for folder in table if not folder.endswith(".cpp")}
    faults = []
    for folder, allowed in table.items():
        for path in files_of(src, folder):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) in layers and match.group(1) not in allowed:
                    faults.append(f"{path.relative_to(src)}:{number}: includes {match.group(1)}/, "
                                  f"which the {folder} layer does not link")
    for fault in faults:
        print(fault)
    print(f"{len(table)} layers checked, {len(faults)} undeclared includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

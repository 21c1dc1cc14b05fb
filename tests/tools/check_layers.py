#!/usr/bin/env python3
"""Checks that each layer of src/ includes only the layers its CMake target links.

Usage: check_layers.py SRC_DIR LAYERS_TABLE

LAYERS_TABLE is written by src/CMakeLists.txt, one line per layer:
"folder: allowed-folder allowed-folder ...". A file of a layer that includes
"other/..." where other is a layer folder not in its line fails the check.

The Linux side of the platform is one folder per facility below platform/linux/
(x11/, pulse/) beside the pieces every facility shares (processes, HTTPS,
settings pages, system facts). A facility folder includes only its own files and
the shared ones, never another facility's; the shared files include no facility;
and nothing outside platform/linux/ includes it (the Linux pieces are reached
through the factories the interface headers declare).
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
LINUX_INCLUDE = re.compile(r'^\s*#\s*include\s+"platform/linux/(?:([A-Za-z0-9_]+)/)?')
LINUX = pathlib.PurePosixPath("platform/linux")


def facility_faults(src):
    """The include faults between the Linux platform's facility folders."""
    faults = []
    linux = src / LINUX
    facilities = {p.name for p in linux.iterdir() if p.is_dir()}
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp")):
        relative = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        inside = relative.parts[:2] == LINUX.parts
        own = relative.parts[2] if inside and len(relative.parts) > 3 else None
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = LINUX_INCLUDE.match(line)
            if not match:
                continue
            wanted = match.group(1) if match.group(1) in facilities else None
            if not inside:
                faults.append(f"{relative}:{number}: includes platform/linux/, which only "
                              f"the Linux platform's own files may include")
            elif wanted is not None and wanted != own:
                where = f"the {own}/ facility" if own else "the shared Linux files"
                faults.append(f"{relative}:{number}: includes platform/linux/{wanted}/, "
                              f"which {where} may not include")
    return faults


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
    faults += facility_faults(src)
    for fault in faults:
        print(fault)
    print(f"{len(table)} layers checked, {len(faults)} undeclared includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

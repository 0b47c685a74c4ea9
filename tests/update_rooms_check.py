#!/usr/bin/env python3
"""The update engine's rooms stay apart: within src/update no two units include
each other (directly or round a longer loop), nothing but the worker's own
files and the program's shell includes the worker's header, and no class of
the engine is another's friend. Exits 1 with the reason otherwise."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
update = root / "src" / "update"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

units = {}
for path in sorted(update.rglob("*")):
    if path.suffix in (".h", ".cpp"):
        units.setdefault(path.stem, set()).update(
            pathlib.Path(name).stem for name in include.findall(path.read_text(encoding="utf-8")))
for stem in units:
    units[stem] = {dep for dep in units[stem] if dep in units and dep != stem}

problems = []
for path in sorted(update.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    text = path.read_text(encoding="utf-8")
    if path.stem != "downloader" and '"downloader.h"' in text:
        problems.append(f"{path.relative_to(root)} includes downloader.h")
    if re.search(r"^\s*friend\b", text, re.M):
        problems.append(f"{path.relative_to(root)} declares a friend")

# A depth-first walk finds a loop of includes when it meets a unit it is still inside.
state = {}
def visit(unit, trail):
    state[unit] = "open"
    for dep in sorted(units[unit]):
        if state.get(dep) == "open":
            loop = trail[trail.index(dep):] + [dep]
            problems.append("units include each other: " + " -> ".join(loop))
        elif dep not in state:
            visit(dep, trail + [dep])
    state[unit] = "done"
for unit in sorted(units):
    if unit not in state:
        visit(unit, [unit])

for problem in problems:
    print(problem)
print(f"{len(units)} units of src/update, {len(problems)} problem(s)")
sys.exit(1 if problems else 0)

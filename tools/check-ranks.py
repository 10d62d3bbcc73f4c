#!/usr/bin/env python3
"""The folders' ranks, enforced: protocol < platform < ports < load < record, ui
< station < server < app (yield_report beside app; the simulator above them, then
tools, bench, fuzz and tests).

A source may include from its own folder and from lower ranks only, and the
units (a.h with a.cpp) may form no circle. A CMake library links only
libraries of its own folder or of lower ranks.

    tools/check-ranks.py [ROOT]

Prints one line per finding and exits 1 when there is one.
"""

import os
import re
import sys

# Folders of one rank are siblings: neither includes the other.
RANKS = [
    ["protocol"],
    ["platform"],
    ["ports"],
    ["load"],
    ["record", "ui", "include"],
    ["station"],
    ["server"],
    ["app", "yield_report"],
    ["sim"],
    ["tools", "bench", "fuzz", "tests"],
]
RANK = {folder: rank for rank, folders in enumerate(RANKS) for folder in folders}
ORDER = " < ".join(", ".join(f for f in folders if f != "include") for folders in RANKS[:-2])
SOURCES = (".h", ".hpp", ".cpp", ".cc")
# The planted violations the checker's own test runs it on.
SKIP = {os.path.join("tests", "ranks")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(root):
    for folder in sorted(RANK):
        top = os.path.join(root, folder)
        for path, dirs, files in os.walk(top):
            rel = os.path.relpath(path, root)
            dirs[:] = sorted(d for d in dirs if os.path.join(rel, d) not in SKIP)
            for name in sorted(files):
                if name.endswith(SOURCES):
                    yield os.path.normpath(os.path.join(rel, name))


def unit(path):
    return os.path.splitext(path)[0]


def folder(path):
    return path.split(os.sep)[0]


def includes(root, path):
    """(line number, include as written, the file it names or None)."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            written = m.group(1)
            found = None
            for base in (os.path.dirname(path), ""):
                candidate = os.path.normpath(os.path.join(base, written))
                if os.path.isfile(os.path.join(root, candidate)):
                    found = candidate
                    break
            yield number, written, found


def circles(graph):
    """The strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(graph.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def one_circle(graph, members):
    """A path through the component from its first unit back to it."""
    start = members[0]
    inside = set(members)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph.get(v, ())):
            if w == start:
                return paths[v] + [start]
            if w in inside and w not in paths:
                paths[w] = paths[v] + [w]
                queue.append(w)
    return members


def check_includes(root):
    problems = []
    graph = {}
    for path in sources(root):
        here = folder(path)
        graph.setdefault(unit(path), set())
        for number, written, found in includes(root, path):
            target = found if found is not None else os.path.normpath(written)
            there = folder(target)
            if there in RANK and there != here and RANK[there] >= RANK[here]:
                problems.append(f"{path}:{number}: includes {written}: {there} is not below "
                                f"{here} ({ORDER})")
            if found is not None and unit(found) != unit(path):
                graph[unit(path)].add(unit(found))
    for members in circles(graph):
        problems.append(f"circle of units ({', '.join(members)}): " +
                        " -> ".join(one_circle(graph, members)))
    return problems


def cmake_commands(text, name):
    """The argument lists of each call of the CMake command `name`."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b" + name + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()


def check_links(root):
    owner = {}  # library target -> its folder
    links = []  # (folder, target, linked, CMakeLists.txt)
    for top in sorted(RANK):
        for path, dirs, files in os.walk(os.path.join(root, top)):
            rel = os.path.relpath(path, root)
            dirs[:] = sorted(d for d in dirs if os.path.join(rel, d) not in SKIP)
            if "CMakeLists.txt" not in files:
                continue
            listfile = os.path.join(rel, "CMakeLists.txt")
            with open(os.path.join(root, listfile), encoding="utf-8") as f:
                text = f.read()
            for args in cmake_commands(text, "add_library"):
                owner[args[0]] = top
            for args in cmake_commands(text, "target_link_libraries"):
                for linked in args[1:]:
                    if linked not in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        links.append((top, args[0], linked, listfile))
    problems = []
    for top, target, linked, listfile in links:
        there = owner.get(linked)
        if there is not None and there != top and RANK[there] >= RANK[top]:
            problems.append(f"{listfile}: {target} links {linked}: {there} is not below {top} "
                            f"({ORDER})")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check_includes(root) + check_links(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-ranks: {len(problems)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

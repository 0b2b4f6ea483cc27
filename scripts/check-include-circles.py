#!/usr/bin/env python3
"""Reports include circles between the components of a source tree.

A component is a header and its source file taken together (foo.h and
foo.cpp are one component, foo): a circle exists when foo includes bar and
bar, through any number of components, includes foo again - the case where
an interface's source includes its implementation whose header includes the
interface. Only quoted includes are followed; they are resolved in the
including file's own directory first, then by file name anywhere in the
scanned tree.

Usage: check-include-circles.py DIRECTORY...
Prints every circle and exits with 1 when there is one, 0 otherwise.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def source_files(roots):
    for root in roots:
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = sorted(d for d in subdirectories if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.normpath(os.path.join(directory, name))


def component_of(path):
    return os.path.splitext(path)[0]


def include_graph(roots):
    files = list(source_files(roots))
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)

    graph = {}
    for path in files:
        component = component_of(path)
        edges = graph.setdefault(component, set())
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        for included in INCLUDE.findall(text):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), included))
            if os.path.isfile(beside):
                targets = [beside]
            else:
                targets = by_name.get(os.path.basename(included), [])
            for target in targets:
                if component_of(target) != component:
                    edges.add(component_of(target))
    return graph


def circles(graph):
    """The strongly connected components of more than one node (Tarjan),
    each as a sorted list, found without recursion."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    found = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return sorted(found)


def path_through(graph, members):
    """One circle through the component's members, for the message."""
    inside = set(members)
    start = members[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(graph.get(node, ())):
            if successor == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if successor in inside and successor not in previous:
                previous[successor] = node
                queue.append(successor)
    return members


def main(arguments):
    if not arguments:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for root in arguments:
        if not os.path.isdir(root):
            print(f"{root}: not a directory", file=sys.stderr)
            return 2
    graph = include_graph(arguments)
    found = circles(graph)
    for members in found:
        print(f"Include circle among {len(members)} components: " + ", ".join(members))
        print("  for one: " + " -> ".join(path_through(graph, members)))
    if not found:
        print(f"No include circle among {len(graph)} components.")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

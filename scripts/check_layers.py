#!/usr/bin/env python3
"""Checks that includes between the project's libraries point one way only.

Each folder below is a room with a rank; a file may include headers of its own
room and of rooms of lower rank, never of a room of the same rank (siblings)
or above. It also reports include circles between files (a module is its .h
and .cpp together) inside a room that are larger than a few files.
Prints each fault and exits 1 when there is one."""
import os
import re
import sys

ROOMS = {
    "utils/common": 0,
    "utils/messaging": 1,
    "connector/base": 2,
    "connector/engine": 3,
    "connector/filters": 4,
    "connector/transport": 4,
    "connector/peers": 5,
    "connector/process": 6,
}
MAX_CIRCLE = 3
# Circles larger than that which are known and accepted: the forwarding loop,
# the receiver, the registry and the circuits call one another by design.
KNOWN_CIRCLES = [{
    "connector/engine/forwarding", "connector/engine/transport_receive",
    "connector/engine/tunnel_registry", "connector/engine/vc"
}]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path):
    for room in ROOMS:
        if path.startswith(room + "/"):
            return room
    return None


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    os.chdir(top)
    faults = []
    graph = {}
    for room in ROOMS:
        for name in sorted(os.listdir(room)):
            if not name.endswith((".h", ".cpp")):
                continue
            path = f"{room}/{name}"
            module = path.rsplit(".", 1)[0]
            graph.setdefault(module, set())
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    other = room_of(target)
                    if other is None:
                        continue
                    if other != room and ROOMS[other] >= ROOMS[room]:
                        faults.append(f"{path}:{number}: {room} may not include {target}")
                    if other == room:
                        target_module = target.rsplit(".", 1)[0]
                        if target_module != module:
                            graph[module].add(target_module)
    for circle in circles(graph):
        if len(circle) > MAX_CIRCLE and set(circle) not in KNOWN_CIRCLES:
            faults.append("include circle of %d modules: %s" % (len(circle), " ".join(sorted(circle))))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("layers: every include points down; no include circle over %d modules" % MAX_CIRCLE)
    return 0


def circles(graph):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    sys.setrecursionlimit(10000)
    for v in list(graph):
        if v not in index:
            visit(v)
    return found


if __name__ == "__main__":
    sys.exit(main())

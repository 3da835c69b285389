#!/usr/bin/env python3
"""Writes the word lists and keyboard graphs of the strength estimator as C++ tables.

Usage: strength_tables.py <zxcvbn data folder> <output .cpp>

The data folder holds frequency_lists.py and adjacency_graphs.py. They are read as data only:
their syntax tree is walked and never executed.
"""

import ast
import sys


def literal(node):
    # A few of the lists are written as "a,b,c".split(","); everything else is a plain literal.
    if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
            and node.func.attr == "split" and isinstance(node.func.value, ast.Constant)
            and len(node.args) == 1 and isinstance(node.args[0], ast.Constant)
            and not node.keywords):
        return node.func.value.value.split(node.args[0].value)
    if isinstance(node, ast.Dict):
        return {literal(k): literal(v) for k, v in zip(node.keys, node.values)}
    if isinstance(node, (ast.List, ast.Tuple)):
        return [literal(e) for e in node.elts]
    return ast.literal_eval(node)


def load(path, name):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and node.targets[0].id == name):
            return literal(node.value)
    raise SystemExit(f"{path}: no {name}")


def c_string(text):
    out = []
    for b in text.encode("utf-8"):
        if b == 0x0A:
            out.append("\\n")
        elif b in (0x22, 0x5C) or b < 0x20 or b >= 0x7F or b == 0x3F:
            out.append(f"\\{b:03o}")
        else:
            out.append(chr(b))
    return '"' + "".join(out) + '"'


def c_string_chunks(text, width=100):
    # Adjacent literals, so that no source line grows too long.
    pieces = []
    encoded = text.encode("utf-8")
    start = 0
    while start < len(encoded):
        end = min(start + width, len(encoded))
        while end < len(encoded) and (encoded[end] & 0xC0) == 0x80:
            end += 1
        pieces.append(c_string(encoded[start:end].decode("utf-8")))
        start = end
    return "\n    ".join(pieces) if pieces else '""'


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    folder, output = sys.argv[1], sys.argv[2]
    lists = load(f"{folder}/frequency_lists.py", "FREQUENCY_LISTS")
    graphs = load(f"{folder}/adjacency_graphs.py", "ADJACENCY_GRAPHS")

    lines = [
        "// Generated at build time from the zxcvbn word lists and keyboard graphs. Do not edit.",
        '#include "health/tables.hpp"',
        "",
        "namespace quorel::core::health::tables {",
        "",
    ]
    for index, (name, words) in enumerate(lists.items()):
        for w in words:
            if "\n" in w or not w:
                raise SystemExit(f"unexpected word in {name}")
        body = "".join(w + "\n" for w in words)
        lines.append(f"static const char kWords{index}[] =\n    {c_string_chunks(body)};")
    lines.append("")
    lines.append("const WordList kWordLists[] = {")
    for index, (name, words) in enumerate(lists.items()):
        lines.append(f"    {{{c_string(name)}, kWords{index}, sizeof(kWords{index}) - 1, {len(words)}}},")
    lines.append("};")
    lines.append(f"const std::size_t kWordListCount = {len(lists)};")
    lines.append("")

    for index, (name, keys) in enumerate(graphs.items()):
        slots = {len(v) for v in keys.values()}
        if len(slots) != 1 or next(iter(slots)) > kMaxSlots:
            raise SystemExit(f"unexpected graph shape in {name}")
        lines.append(f"static const GraphKey kGraph{index}[] = {{")
        for key, neighbours in keys.items():
            cells = ", ".join("nullptr" if n is None else c_string(n) for n in neighbours)
            lines.append(f"    {{{c_string(key)}, {{{cells}}}}},")
        lines.append("};")
    lines.append("")
    lines.append("const Graph kGraphs[] = {")
    for index, (name, keys) in enumerate(graphs.items()):
        slots = len(next(iter(keys.values())))
        lines.append(f"    {{{c_string(name)}, {slots}, kGraph{index}, {len(keys)}}},")
    lines.append("};")
    lines.append(f"const std::size_t kGraphCount = {len(graphs)};")
    lines.append("")
    lines.append("}  // namespace quorel::core::health::tables")
    lines.append("")

    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


kMaxSlots = 8

if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Generates the gate codes from gate_codes.tsv.

gen_gate_codes.py GATE_CODES.TSV OUTFILE writes OUTFILE (monitor/gate_codes.h): one constant per code
in namespace gate, and the table kGateCodes that the registry of virtual routines checks registrations
against. The file is rewritten only when its text changes.
"""
import re
import sys


def load(path):
    rows, names, codes = [], set(), set()
    for ln, line in enumerate(open(path), 1):
        if line.startswith('#') or not line.strip():
            continue
        f = line.rstrip('\n').split('\t')
        if len(f) != 4:
            sys.exit(f"{path}:{ln}: expected 4 columns")
        name, code, caller, what = f
        if not re.fullmatch(r'[A-Z][A-Z0-9_]*', name) or name in names:
            sys.exit(f"{path}:{ln}: bad or repeated name {name!r}")
        if not re.fullmatch(r'0x[0-9A-F]{8}', code):
            sys.exit(f"{path}:{ln}: code must be 0x and eight upper-case hex digits")
        c = int(code, 16)
        count, cls, func, op = c >> 24, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF
        if count > 16 or cls > 1 or (cls == 1 and func < 2) or (cls == 0 and func > 1):
            sys.exit(f"{path}:{ln}: {code}: count above 16, or class and function do not agree")
        if (func, op) in codes and func > 1:
            sys.exit(f"{path}:{ln}: function {func} operation {op} named twice")
        names.add(name)
        codes.add((func, op))
        rows.append((name, c, caller, what))
    return rows


def main():
    rows = load(sys.argv[1])
    out = ["// Generated from src/monitor/gate_codes.tsv by gen_gate_codes.py; do not edit.",
           "#pragma once", "#include <cstdint>", "", "namespace gate {", ""]
    for name, c, caller, what in rows:
        out.append(f"constexpr uint32_t {name} = 0x{c:08X};  // {caller}: {what}")
    out += ["", "struct code_row {", "    uint32_t code;", "    const char* name;", "};",
            "", "inline constexpr code_row kGateCodes[] = {"]
    out += [f'    {{0x{c:08X}, "{name}"}},' for name, c, _, _ in rows]
    out += ["};", "", "}  // namespace gate", ""]
    text = "\n".join(out)
    try:
        if open(sys.argv[2]).read() == text:
            return
    except OSError:
        pass
    with open(sys.argv[2], 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()

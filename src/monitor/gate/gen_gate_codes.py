#!/usr/bin/env python3
"""Generates the gate codes and the typed gate calls from gate_codes.tsv.

gen_gate_codes.py GATE_CODES.TSV CODES_H CALLS_H writes
- CODES_H (monitor/gate/gate_codes.h): one constant per code in namespace gate, typed by the receiver view
  of its operands (gate::code<V>, which reads as the plain uint32_t code word wherever one is wanted),
  and the table kGateCodes that the registry of virtual routines checks registrations against;
- CALLS_H (monitor/gate/gate_calls.h): per operand list a receiver view (named accessors over the argument
  block `cp_args`) and a sender `gate::call(ctx, CODE, operands...)` that takes only codes of that list;
  per code a named sender (gate::read(ctx, &id, fr, &target)) and the view's name (gate::read_view);
  and the typed receiver: the registry row gate::receiver<CODE, routine> of a routine that takes
  CODE's view (int routine(gate::read_view v, int count, int op)).
A sender passes its operands as the gate expects them (integers as 64-bit words, everything else by
address), so a swapped or missing operand does not compile; a routine registered for a code whose
view it does not take does not compile either. The files are rewritten only when their text changes.
"""
import keyword
import re
import sys

# Operand kinds: the type a sender takes, the type a view's accessor gives, what the slot holds.
KINDS = {
    'str': ('sdata_t**', 'sdata_t**', "text in"),
    'out': ('sdata_t**', 'sdata_t**', 'text out'),
    'io': ('sdata_t**', 'sdata_t**', 'text in and out'),
    'sdata': ('sdata_t*', 'sdata_t*', 'a string block'),
    'cstr': ('const char*', 'const char*', 'a C string'),
    'file': ('file_ref*', 'file_ref*', 'file reference'),
    'int': ('int64_t', 'int32_t', 'number, read as 32 bits'),
    'word': ('int64_t', 'int64_t', 'number'),
    'int_out': ('int32_t*', 'int32_t*', 'receives a number'),
    'word_out': ('int64_t*', 'int64_t*', 'receives a number'),
    'byte_out': ('uint8_t*', 'uint8_t*', 'receives a character'),
    'words': ('int64_t*', 'int64_t*', 'receives the result words'),
    'frame_out': ('uint8_t**', 'uint8_t**', 'receives a frame address'),
    'addr': ('void*', 'void*', 'an address'),
    'any': ('any_word', 'uint64_t', 'a number or an address'),
    'zero': (None, None, 'always 0'),
}
# Names of codes that system headers define as macros.
HOST_MACROS = ['ECHO']
# C++ keywords and names the sender may not take (a trailing underscore is added).
RESERVED = {'delete', 'new', 'and', 'or', 'not', 'xor', 'int', 'char', 'default', 'case', 'register'}


def parse_operands(path, ln, text, count):
    if text == '-':
        ops = []
    else:
        ops = [tuple(o.split(':', 1)) if ':' in o else (o, None) for o in text.split(' ')]
    names = set()
    for name, kind in ops:
        if kind not in KINDS:
            sys.exit(f"{path}:{ln}: operand {name!r}: unknown kind {kind!r} (one of {', '.join(KINDS)})")
        if not re.fullmatch(r'[a-z][a-z0-9_]*', name) or name in names or name in ('words', 'ctx', 'gc') \
                or keyword.iskeyword(name) or name in RESERVED:
            sys.exit(f"{path}:{ln}: bad or repeated operand name {name!r}")
        names.add(name)
    if len(ops) != count:
        sys.exit(f"{path}:{ln}: {len(ops)} operands named, the code says {count}")
    return tuple(ops)


def load(path):
    rows, names, codes = [], set(), set()
    for ln, line in enumerate(open(path), 1):
        if line.startswith('#') or not line.strip():
            continue
        f = line.rstrip('\n').split('\t')
        if len(f) != 5:
            sys.exit(f"{path}:{ln}: expected 5 columns")
        name, code, caller, operands, what = f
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
        rows.append((name, c, caller, parse_operands(path, ln, operands, count), what))
    return rows


def lower(name):
    n = name.lower()
    return n + '_' if n in RESERVED or keyword.iskeyword(n) else n


def views(rows):
    """One view per distinct operand list, named after the first code that has it."""
    by_ops, order = {}, []
    for name, _, _, ops, _ in rows:
        if ops not in by_ops:
            by_ops[ops] = lower(name).rstrip('_') + '_view'
            order.append(ops)
    return by_ops, order


def write(path, text):
    try:
        if open(path).read() == text:
            return
    except OSError:
        pass
    with open(path, 'w') as f:
        f.write(text)


def codes_header(rows, by_ops, order):
    out = ["// Generated from src/monitor/gate/gate_codes.tsv by gen_gate_codes.py; do not edit.",
           "#pragma once", "#include <cstdint>", "", "namespace gate {", "",
           "// A gate code whose type names the receiver view of its operands (monitor/gate/gate_calls.h): the",
           "// typed senders take only codes of their own operand list. It reads as the plain code word.",
           "template <class View>", "struct code {", "    using view = View;", "    uint32_t value;",
           "    constexpr operator uint32_t() const { return value; }", "};", ""]
    out += [f"struct {by_ops[ops]};" for ops in order]
    out.append("")
    for name, _, _, ops, _ in rows:
        own = lower(name).rstrip('_') + '_view'
        if own != by_ops[ops]:
            out.append(f"using {own} = {by_ops[ops]};")
    out.append("")
    # A system header may define a code's name as a macro (termios.h: ECHO); the constant is declared
    # all the same, and the macro is back after it.
    for m in HOST_MACROS:
        out += [f'#pragma push_macro("{m}")', f"#undef {m}"]
    for name, c, caller, ops, what in rows:
        out.append(f"inline constexpr code<{by_ops[ops]}> {name}{{0x{c:08X}}};  // {caller}: {what}")
    for m in HOST_MACROS:
        out.append(f'#pragma pop_macro("{m}")')
    out += ["", "struct code_row {", "    uint32_t code;", "    const char* name;", "};",
            "", "inline constexpr code_row kGateCodes[] = {"]
    out += [f'    {{0x{c:08X}, "{name}"}},' for name, c, _, _, _ in rows]
    out += ["};", "", "}  // namespace gate", ""]
    return "\n".join(out)


def pack(ops):
    """A view's pack: the argument block that a sender of the list fills, for a routine that calls
    another routine directly."""
    params, words = [], []
    for name, kind in ops:
        st = KINDS[kind][0]
        if st is None:
            words.append("0")
            continue
        params.append(f"{st} {name}")
        if kind == 'any':
            words.append(f"{name}.value")
        elif st in ('int64_t',):
            words.append(f"uint64_t({name})")
        else:
            words.append(f"reinterpret_cast<uint64_t>({name})")
    if not words:
        words.append("0")
    return [f"    static std::array<uint64_t, {len(words)}> pack({', '.join(params)}) {{",
            f"        return {{{', '.join(words)}}};", "    }"]


# The receiving side, the same for every code: a routine takes its code's view, and the registry's
# row of a code is built only from such a routine.
RECEIVER = """\
// The receiving side. The routine of a code C takes C's view, the argument count the caller sent
// and the operation: int routine(view_of<C> v, int count, int op). receiver<C, routine> is the row
// that registers it for C (vroutine_register with C's function and operation): it is formed only
// for a routine that takes C's own view, so a routine cannot be registered for a code whose
// operands it would read wrongly. Its entry hands the argument block over as that view.
template <auto C>
using view_of = typename std::remove_cvref_t<decltype(C)>::view;
template <class View>
using receiver_fn = int (*)(View v, int count, int op);
template <auto C, auto Fn>
concept receives = std::is_same_v<decltype(Fn), receiver_fn<view_of<C>>>;

template <auto C, auto Fn>
    requires receives<C, Fn>
int receive(const uint64_t* words, int count, int op) {
    return Fn(view_of<C>{words}, count, op);
}

struct receiver_row {
    uint32_t code;
    vroutine_fn fn;
};
template <auto C, auto Fn>
    requires receives<C, Fn>
inline constexpr receiver_row receiver{C.value, &receive<C, Fn>};
""".split("\n")


def calls_header(rows, by_ops, order):
    out = ["// Generated from src/monitor/gate/gate_codes.tsv by gen_gate_codes.py; do not edit.",
           "// The typed gate: per operand list a receiver view over the argument block and a sender that",
           "// takes only the codes of that list; per code a named sender and the name of its view.",
           "#pragma once", "#include <array>", "#include <cstdint>", "#include <type_traits>",
           '#include "monitor/gate/gate.h"', '#include "monitor/gate/gate_codes.h"', '#include "monitor/gate/vroutine.h"',
           '#include "q4/file_ref.h"', '#include "q4/sdata.h"', "", "namespace gate {", "",
           "// An operand that is a number or an address, as another operand says: sent as one word.",
           "struct any_word {", "    uint64_t value;",
           "    any_word(int64_t n) : value(uint64_t(n)) {}",
           "    template <class T>",
           "    any_word(T* p) : value(reinterpret_cast<uint64_t>(p)) {}", "};", ""]
    for ops in order:
        view = by_ops[ops]
        out.append(f"struct {view} {{")
        out.append("    const uint64_t* words;   // cp_args, as the caller sent them")
        for i, (name, kind) in enumerate(ops):
            _, vt, what = KINDS[kind]
            if vt is None:
                continue
            if vt in ('int32_t', 'int64_t', 'uint64_t'):
                expr = f"{vt}(words[{i}])"
            else:
                expr = f"reinterpret_cast<{vt}>(words[{i}])"
            out.append(f"    {vt} {name}() const {{ return {expr}; }}   // {what}")
        out += pack(ops)
        out.append("};")
        params = ["void* ctx", f"code<{view}> gc"]
        args = ["ctx", "gc.value"]
        for name, kind in ops:
            st = KINDS[kind][0]
            if st is None:
                args.append("int64_t(0)")
                continue
            params.append(f"{st} {name}")
            args.append(f"{name}.value" if kind == 'any' else name)
        if not ops:
            args.append("int64_t(0)")   # the gate copies one slot even for a code without operands
        out.append(f"inline int call({', '.join(params)}) {{")
        out.append(f"    return tesk({', '.join(args)});")
        out.append("}")
        out.append("")
    for name, _, _, ops, _ in rows:
        params = ["void* ctx"] + [f"{KINDS[k][0]} {n}" for n, k in ops if KINDS[k][0]]
        args = ["ctx", name] + [n for n, k in ops if KINDS[k][0]]
        out.append(f"inline int {lower(name)}({', '.join(params)}) {{ return call({', '.join(args)}); }}")
    out += [""] + RECEIVER + ["}  // namespace gate", ""]
    return "\n".join(out)


def main():
    rows = load(sys.argv[1])
    by_ops, order = views(rows)
    write(sys.argv[2], codes_header(rows, by_ops, order))
    if len(sys.argv) > 3:
        write(sys.argv[3], calls_header(rows, by_ops, order))


if __name__ == '__main__':
    main()

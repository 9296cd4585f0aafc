#!/usr/bin/env python3
"""Generates q4client's protocol tables from protocol.tsv.

gen_protocol.py PROTOCOL.TSV OUT.H writes q4client's tables: the requests (code, name, argument and answer words,
codes, meaning and the slave's handler), the glossary of words, the lock flags and the reply codes
with their texts as constant arrays. It refuses a table whose rows are malformed: a request code
outside 0..85 or repeated, a name repeated, a word or code used and not defined, a code repeated.
Codes with the slave's name get a static_assert against the slave's own value.
gen_protocol.py --slave PROTOCOL.TSV OUT.H writes the slave's dispatch table instead: for each
request with a handler a slot function api_slot::<name> that fills the request's view and calls the
handler <name> with it (a handler whose parameter is not its request's view fails to compile), the
slot of each function code (null where the request has none) and each request's argument types,
from the types of its argument words; a word used as an argument must have a type.
gen_protocol.py --view PROTOCOL.TSV OUT.H writes the slave's typed request views: for each request
with a handler, a struct api_req::<name> whose fields are its argument words (lower case, typed by
the glossary; words of type any are not read) and whose read() fills them from the current request
by position, so that a handler names its arguments instead of counting them. A file is rewritten
only when its text changes.
"""
import os
import sys

KINDS = ('request', 'word', 'lock', 'code')
NFUNCTIONS = 86
# An argument word's type and its letter in the slave's signature.
ARG_TYPES = {'int': 'i', 'str': 's', 'any': '-', 'str...': '*'}


def c_str(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def load(path):
    rows = {k: [] for k in KINDS}
    for ln, line in enumerate(open(path, encoding='utf-8'), 1):
        if line.startswith('#') or not line.strip():
            continue
        f = line.rstrip('\n').split('\t')
        if len(f) != 7:
            sys.exit(f"{path}:{ln}: expected 7 columns, found {len(f)}")
        if f[0] not in KINDS:
            sys.exit(f"{path}:{ln}: unknown kind {f[0]!r}")
        if any(not x for x in f):
            sys.exit(f"{path}:{ln}: empty column (write '-')")
        rows[f[0]].append((ln, f[1:]))
    return rows


def check(path, rows):
    words = {}
    for ln, (key, wtype, *_rest, text) in rows['word']:
        if key in words:
            sys.exit(f"{path}:{ln}: word {key} repeated")
        if wtype != '-' and wtype not in ARG_TYPES:
            sys.exit(f"{path}:{ln}: word {key} has the unknown type {wtype!r}")
        words[key] = text
    codes = {}
    for ln, (key, name, *_rest, text) in rows['code']:
        try:
            n = int(key)
        except ValueError:
            sys.exit(f"{path}:{ln}: code {key!r} is no number")
        if n in codes:
            sys.exit(f"{path}:{ln}: code {n} repeated")
        codes[n] = text
    seen_codes, seen_names = set(), set()
    for ln, (key, name, args, answer, rcodes, text) in rows['request']:
        n = int(key)
        if not 0 <= n < NFUNCTIONS or n in seen_codes:
            sys.exit(f"{path}:{ln}: bad or repeated request code {n}")
        if not name.startswith('KL') or name in seen_names:
            sys.exit(f"{path}:{ln}: bad or repeated request name {name}")
        seen_codes.add(n)
        seen_names.add(name)
        for w in (args.split() if args != '-' else []) + answer.split():
            if w not in words:
                sys.exit(f"{path}:{ln}: word {w} is not in the glossary")
        letters = signature(rows, args, path, ln)
        if '*' in letters[:-1] or ('*' in letters and letters[0] != 'i'):
            sys.exit(f"{path}:{ln}: a counted tail of strings comes last, after an int count first")
        for c in rcodes.split() if rcodes != '-' else []:
            if int(c) not in codes:
                sys.exit(f"{path}:{ln}: code {c} has no text")
    if 0 not in codes:
        sys.exit(f"{path}: code 0 has no text")


def no_handler(text):
    return text.startswith('unsupported (no handler')


def signature(rows, args, path='', ln=0):
    """The letters of a request's argument words (ARG_TYPES), in order."""
    types = {key: wtype for _, (key, wtype, *_r) in rows['word']}
    letters = ''
    for w in args.split() if args != '-' else []:
        if types.get(w, '-') not in ARG_TYPES:
            sys.exit(f"{path}:{ln}: argument word {w} has no type")
        letters += ARG_TYPES[types[w]]
    return letters


def slot_function(key, name):
    """The slot of a request with a handler: its view filled from the current request, then the
    handler called with it; the handler's type is checked against the view's, so that the table and
    the handler cannot disagree."""
    htype, call = f"void (*)(const api_req::{name}&)", f"::{name}(api_req::{name}::read())"
    return [f"// {name} (code {key})",
            f"inline void {name}(void) {{",
            f"    static_assert(std::is_same<decltype(&::{name}), {htype}>::value,",
            f"                  \"protocol.tsv: the handler {name} must be {htype}\");",
            f"    {call};",
            "}"]


def generate_slave(rows):
    o = ["// Generated by gen_protocol.py --slave from src/api/protocol.tsv: do not edit.",
         "// The slave's dispatch table: the slot function of each request with a handler, which fills",
         "// the request's view from the current request and calls the handler with it; the slot of each",
         "// function code; each request's arguments.",
         "#pragma once", "#include <type_traits>", "",
         '#include "api/api.h"', '#include "api/handlers.h"', '#include "api/requests_view.h"', "",
         "namespace api_slot {", ""]
    reqs = {int(key): (name, args, text) for _, (key, name, args, _a, _c, text) in rows['request']}
    for n in sorted(reqs):
        name, _args, text = reqs[n]
        if not no_handler(text):
            o += slot_function(n, name) + [""]
    o += ["}  // namespace api_slot", "",
          "// The initializer of APIFunctions: slot n holds the slot function of code n, null where it has none.",
          "#define API_HANDLER_SLOTS \\", "    { \\"]
    for n in range(NFUNCTIONS):
        name, _args, text = reqs.get(n, ('', '-', 'unsupported (no handler'))
        o.append(f"        {'nullptr' if no_handler(text) else 'api_slot::' + name}, /* {n} */ \\")
    o += ["    }", "",
          "// The initializer of api_signatures: slot n holds the request's name (null where code n has",
          "// none) and its arguments after the code.",
          "#define API_SIGNATURE_SLOTS \\", "    { \\"]
    for n in range(NFUNCTIONS):
        if n in reqs:
            name, args, _t = reqs[n]
            o.append(f"        {{{c_str(name)}, {c_str(signature(rows, args))}}}, \\")
        else:
            o.append('        {nullptr, ""}, \\')
    o += ["    }", ""]
    return "\n".join(o)


# C++ keywords a glossary word may spell: such a field gets a trailing underscore.
CXX_KEYWORDS = {'new', 'delete', 'default', 'register', 'char', 'int', 'long', 'short', 'auto', 'case',
                'do', 'for', 'if', 'else', 'goto', 'return', 'switch', 'this', 'try', 'union', 'using'}
# The C++ type of an argument letter, and the reader that fills it from argument i.
VIEW_FIELDS = {'i': ('int', 'api_arg_int'), 's': ('klstring', 'api_arg_str')}


def field_name(word):
    f = word.lower().rstrip('.')
    return f + '_' if f in CXX_KEYWORDS else f


def generate_view(path, rows):
    o = ["// Generated by gen_protocol.py --view from src/api/protocol.tsv: do not edit.",
         "// The slave's typed request views: each request's arguments after the code, named by their",
         "// words in the protocol table and typed by its glossary. read() fills a view from the current",
         "// request (the request loop has checked its count against the same table); strings are counted",
         "// and point into the request's block, which lives until the handler returns.",
         "#pragma once", '#include "api/api.h"', "", "namespace api_req {", ""]
    texts = {key: text for _, (key, _t, *_r, text) in rows['word']}
    for ln, (key, name, args, _a, _c, text) in sorted(rows['request'], key=lambda r: int(r[1][0])):
        words = args.split() if args != '-' else []
        letters = signature(rows, args, path, ln)
        if no_handler(text):
            continue
        o.append(f"// {name} (code {key})" + (f": {' '.join(words)}" if words else ""))
        o.append(f"struct {name} {{")
        fields, inits, seen, tail = [], [], set(), None
        for pos, (w, c) in enumerate(zip(words, letters), 1):
            f = field_name(w)
            if f in seen:
                sys.exit(f"{path}:{ln}: {name} names its argument {w} twice")
            seen.add(f)
            if c == '*':
                # The count is the first argument (check() holds it to that), the request loop has
                # refused a count outside 0..API_MAX_COUNTED or beyond the request's arguments.
                fields.append(f"    klstring {f}[API_MAX_COUNTED];  // {w}: {texts[w]}; the k-th is argument {pos} + k")
                tail = (f, pos, field_name(words[0]))
                continue
            if c not in VIEW_FIELDS:
                continue
            ctype, reader = VIEW_FIELDS[c]
            fields.append(f"    {ctype} {f};  // {w}: {texts[w]}")
            inits.append(f"{reader}({pos})")
        o += fields
        if tail:
            f, pos, count = tail
            o += [f"    static {name} read() {{",
                  f"        {name} v{{{', '.join(inits + ['{}'])}}};",
                  f"        for (int k = 0; k < v.{count} && k < API_MAX_COUNTED; ++k) v.{f}[k] = api_arg_str({pos} + k);",
                  "        return v;", "    }"]
        else:
            o.append(f"    static {name} read() {{ return {{{', '.join(inits)}}}; }}")
        o += ["};", ""]
    o += ["}  // namespace api_req", ""]
    return "\n".join(o)


def generate(rows):
    o = ["// Generated by gen_protocol.py from src/api/protocol.tsv: do not edit.", "#pragma once",
         '#include "api/api.h"', "",
         "// The slave's slot function of each request (api_slot::<name>, which calls its handler), for a",
         "// program that links the slave's dispatch table (the table's test); null elsewhere.", "#ifndef PROTO_HANDLER", "#define PROTO_HANDLER(h) nullptr", "#endif", "",
         "namespace q4client {", "",
         "struct proto_request {", "    int code;", "    const char* name;", "    const char* args;",
         "    const char* answer;", "    const char* codes;", "    const char* text;",
         "    api_handler handler;", "};",
         "struct proto_word {", "    const char* word;", "    const char* text;", "};",
         "struct proto_lock {", "    const char* flags;", "    const char* read;", "    const char* write;", "};",
         "struct proto_code {", "    int code;", "    const char* text;", "};", ""]
    o.append("constexpr proto_request kRequests[] = {")
    for _, (key, name, args, answer, rcodes, text) in sorted(rows['request'], key=lambda r: int(r[1][0])):
        a = '' if args == '-' else args
        c = '' if rcodes == '-' else rcodes
        handler = 'nullptr' if no_handler(text) else f"PROTO_HANDLER({name})"
        o.append(f"    {{{key}, {c_str(name)}, {c_str(a)}, {c_str(answer)}, {c_str(c)}, {c_str(text)}, {handler}}},")
    o.append("};")
    o.append("constexpr proto_word kWords[] = {")
    for _, (key, _n, _a, _b, _c, text) in rows['word']:
        o.append(f"    {{{c_str(key)}, {c_str(text)}}},")
    o.append("};")
    o.append("constexpr proto_lock kLocks[] = {")
    for _, (key, _n, rd, wr, _c, _t) in rows['lock']:
        o.append(f"    {{{c_str(key)}, {c_str(rd)}, {c_str(wr)}}},")
    o.append("};")
    o.append("constexpr proto_code kCodes[] = {")
    for _, (key, name, _a, _b, _c, text) in rows['code']:
        o.append(f"    {{{key}, {c_str(text)}}},")
    o.append("};")
    o.append("")
    for _, (key, name, *_r) in rows['code']:
        if name != '-':
            o.append(f'static_assert({name} == {key}, "protocol.tsv: {name} is not {key} in the slave");')
    o += ["", "}  // namespace q4client", ""]
    return "\n".join(o)


def main():
    mode = sys.argv[1] if sys.argv[1] in ('--slave', '--view') else ''
    src, out = sys.argv[1 + bool(mode)], sys.argv[2 + bool(mode)]
    rows = load(src)
    check(src, rows)
    if mode == '--slave':
        text = generate_slave(rows)
    elif mode == '--view':
        text = generate_view(src, rows)
    else:
        text = generate(rows)
    try:
        if open(out).read() == text:
            return
    except OSError:
        pass
    os.makedirs(os.path.dirname(out) or '.', exist_ok=True)
    with open(out + '.tmp', 'w') as f:
        f.write(text)
    os.replace(out + '.tmp', out)


main()

#!/usr/bin/env python3
"""Assembles every ```asm block of the pages named, as written; a block followed by a ```dump block
is run with vobjrun --dump and must print each of that block's lines. Fails naming the page and the
block's first line."""
import os
import subprocess
import sys
import tempfile


def blocks(path):
    out, kind, body = [], None, []
    for line in open(path):
        s = line.rstrip('\n')
        if kind is None and s.startswith('```') and len(s) > 3:
            kind, body = s[3:].strip(), []
        elif kind is not None and s == '```':
            out.append((kind, body))
            kind = None
        elif kind is not None:
            body.append(s)
    return out


def main(asm, run, pages):
    failures, count = [], 0
    with tempfile.TemporaryDirectory() as tmp:
        for page in pages:
            found = blocks(page)
            for k, (kind, body) in enumerate(found):
                if kind != 'asm':
                    continue
                count += 1
                src = os.path.join(tmp, f'ex{count}.asm')
                obj = src + '.vobj'
                open(src, 'w').write('\n'.join(body) + '\n')
                where = f"{os.path.basename(page)}: the example starting {body[0]!r}"
                r = subprocess.run([asm, '-o', obj, src], capture_output=True, text=True)
                if r.returncode != 0:
                    failures.append(f"{where} does not assemble: {r.stdout}{r.stderr}")
                    continue
                if k + 1 < len(found) and found[k + 1][0] == 'dump':
                    r = subprocess.run([run, '--dump', obj], capture_output=True, text=True)
                    for want in found[k + 1][1]:
                        if want not in r.stdout:
                            failures.append(f"{where}: vobjrun --dump does not print {want!r}:\n{r.stdout}{r.stderr}")
    for f in failures:
        print(f, file=sys.stderr)
    if count == 0:
        print("no ```asm example found", file=sys.stderr)
        return 1
    print(f"{count} examples assembled")
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))

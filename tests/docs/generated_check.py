#!/usr/bin/env python3
"""Keeps docs/generated.md whole against the tree and the build.

generated_check.py SOURCE_DIR BUILD_DIR fails (status 1, naming each fault) when a checked table
(*.tsv), a generator script (gen_*.py) or a grammar (*.y, *.l) under src/ or tools/ is not named in
docs/generated.md, or when a file that scripts/gen --list names is not named there or was not written
into the build folder.
"""
import pathlib
import subprocess
import sys


def main():
    src, build = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    page = (src / 'docs/generated.md').read_text()
    faults = []
    for top in ('src', 'tools'):
        for pattern in ('*.tsv', 'gen_*.py', '*.y', '*.l'):
            for f in sorted((src / top).rglob(pattern)):
                rel = f.relative_to(src).as_posix()
                if f'`{rel}`' not in page:
                    faults.append(f'{rel} is not in docs/generated.md')
    listed = subprocess.run([str(src / 'scripts/gen'), '--list'], check=True, capture_output=True,
                            text=True).stdout.split()
    if not listed:
        faults.append('scripts/gen --list names no file')
    for rel in listed:
        if rel not in page:
            faults.append(f'{rel} (scripts/gen) is not in docs/generated.md')
        if not (build / rel).is_file():
            faults.append(f'{rel} (scripts/gen) is not in the build folder {build}')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())

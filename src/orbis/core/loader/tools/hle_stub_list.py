#!/usr/bin/env python3
"""Turns a registration table ("library module name" rows) into an X-macro list of the rows that
have no body of their own: one `ZEPH_HLE_STUB("library", "name")` line each. A row whose line ends
in "# body" is bound to a real body by its library and is left out.

    hle_stub_list.py <table.hle-table> <out.inc>
"""
import sys


def main():
    table, out = sys.argv[1], sys.argv[2]
    lines = []
    with open(table, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.strip()
            if not text or text.startswith("#"):
                continue
            row, _, comment = text.partition("#")
            fields = row.split()
            if len(fields) != 3:
                sys.exit(f"{table}:{number}: expected 'library module name'")
            if comment.strip() == "body":
                continue
            lines.append(f'ZEPH_HLE_STUB("{fields[0]}", "{fields[2]}")\n')
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated from " + table.rsplit("/", 1)[-1] + "; do not edit.\n")
        f.writelines(lines)


if __name__ == "__main__":
    main()

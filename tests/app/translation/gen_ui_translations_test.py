#!/usr/bin/env python3
"""Runs the UI translation generator on small tables: good ones must build, broken ones must
stop with a message naming the line and the fault."""
import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]
HEADER = "en\tpt-BR\tde\tes\tfr\tit\tja\tko\tes-419\tnl\tpl\tpt-PT\tru\ttr\tzh-Hant\n"


def row(english, *translations):
    cells = list(translations) or [f"{english}-{i}" for i in range(1, 15)]
    return "\t".join([english] + cells) + "\n"


def run(text):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "rows.tsv")
        out = os.path.join(d, "table.cpp")
        with open(src, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        p = subprocess.run([sys.executable, GENERATOR, src, out], capture_output=True, text=True)
        table = open(out, encoding="utf-8").read() if os.path.exists(out) else None
        return p.returncode, p.stderr, table


CASES = [
    # (name, table text, expected fragment of the error; None means it must build)
    ("good", HEADER + row("b") + row("a {}", *["x {}"] * 14), None),
    ("missing column", HEADER + "Yes\t" + "\t".join(["S"] * 13) + "\n", ":2: 14 columns"),
    ("extra column", HEADER + "Yes\t" + "\t".join(["S"] * 15) + "\n", ":2: 16 columns"),
    ("empty cell", HEADER + row("Yes", *(["S"] * 13 + [""])), "column zh-Hant is empty"),
    ("lost field", HEADER + row("Install {}?", *(["x {}"] * 13 + ["x"])), "column zh-Hant has"),
    ("other field", HEADER + row("T {:02}", *(["x {}"] + ["x {:02}"] * 13)), "column pt-BR has"),
    ("extra field", HEADER + row("Ok", *(["x {}"] + ["x"] * 13)), "column pt-BR has"),
    ("stray brace", HEADER + row("a {}", *(["x {}"] * 13 + ["x {} }"])), "unbalanced"),
    ("open brace", HEADER + row("a {}", *(["x {}"] * 13 + ["x {"])), "unbalanced"),
    ("duplicate", HEADER + row("Yes") + row("No") + row("Yes"), ":4: repeats the English text of line 2"),
    ("bad escape", HEADER + row("a\\q"), "unknown escape"),
    ("bad header", row("Yes"), ":1: the first line"),
    ("not utf-8", HEADER.encode() + b"\xff\xfe\n", "not UTF-8"),
]


def main():
    failures = []
    for name, text, want in CASES:
        code, err, table = run(text)
        if want is None:
            if code != 0 or table is None:
                failures.append(f"{name}: failed: {err}")
            # Rows come out in byte order whatever the file's order.
            elif table.find('{"a {}"') > table.find('{"b"'):
                failures.append(f"{name}: rows not sorted")
        elif code == 0 or want not in err or table is not None:
            failures.append(f"{name}: exit {code}, stderr {err!r}, wanted {want!r}")

    # Escapes: \n, \t and \\ reach the table as the characters, written as C++ escapes.
    code, err, table = run(HEADER + row("a\\nb\\tc\\\\d", *["x\\ny"] * 14))
    if code != 0 or '"a\\nb\\tc\\\\d", 7u' not in table or '"x\\ny"' not in table:
        failures.append(f"escapes: {code} {err}")
    # Quotes in a text must not end the C++ literal.
    code, err, table = run(HEADER + row('say "hi"', *['«x» "y"'] * 14))
    if code != 0 or '"say \\"hi\\""' not in table:
        failures.append(f"quotes: {code} {err}")

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Refreshes the instruction words of gcn_words.txt from the GCN assembler.

Each row is `words ; assembly ; expected record fields`. The assembler (llvm-mc-14, from the
llvm-14 package that scripts/install-deps.sh installs) assembles each row's assembly once for the
Bonaire (Sea Islands) GPU, and the row's words column is rewritten from its encoding. Rows whose
words start with "!" were written by hand (encodings the assembler refuses) and are kept as they
are. CI only reads the checked-in table; run this after adding or changing rows:

    python3 tests/gpu/gcn/regen_words.py [table]

`table` defaults to gcn_words.txt beside this script; tests/gpu/gcn/run/run_words.txt is the
other table, of the programs that run on the device.
"""
import pathlib
import re
import subprocess
import sys

TABLE = pathlib.Path(__file__).with_name("gcn_words.txt")
ASSEMBLER = ["llvm-mc-14", "-arch=amdgcn", "-mcpu=bonaire", "-show-encoding"]


def assemble(text):
    out = subprocess.run(ASSEMBLER, input=text + "\n", capture_output=True, text=True)
    match = re.search(r"encoding: \[([^\]]*)\]", out.stdout)
    if out.returncode != 0 or not match:
        sys.exit(f"cannot assemble {text!r}: {out.stderr.strip()}")
    data = bytes(int(b, 16) for b in match.group(1).split(","))
    return " ".join(f"{int.from_bytes(data[i:i + 4], 'little'):08x}" for i in range(0, len(data), 4))


def main():
    table = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else TABLE
    lines = []
    for line in table.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            lines.append(line)
            continue
        cols = [c.strip() for c in line.split(";")]
        if not cols[0].startswith("!"):
            cols[0] = assemble(cols[1])
        lines.append(" ; ".join(cols))
    table.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

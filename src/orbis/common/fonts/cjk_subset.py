#!/usr/bin/env python3
"""Cuts Noto Sans CJK TC Regular down to the characters the UI's translated texts use and writes
the subset as a C++ byte list.

Usage: cjk_subset.py <rows.tsv> <NotoSansCJK-Regular.ttc> <out.inc>

The characters are those past general punctuation (U+206F) in any translation of the rows: the
other UI fonts cover everything below. The face is found in the collection by its name, so a
reordered collection still gives the Traditional Chinese one. Needs fontTools.
"""
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

FACE = "Noto Sans CJK TC"  # its full name; the style is Regular


def characters(rows_path):
    chars = set()
    with open(rows_path, encoding="utf-8") as rows:
        next(rows)  # the column names
        for line in rows:
            for cell in line.rstrip("\n").split("\t")[1:]:
                chars.update(ch for ch in cell if ord(ch) > 0x206F)
    return "".join(sorted(chars))


def face_number(collection_path):
    for number, font in enumerate(TTCollection(collection_path, lazy=True).fonts):
        if font["name"].getDebugName(4) == FACE:
            return number
    raise SystemExit(f"cjk_subset: {collection_path} holds no '{FACE}'")


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    rows_path, collection_path, out_path = sys.argv[1:]
    options = subset.Options()
    options.font_number = face_number(collection_path)
    # The UI's rasteriser reads outlines and the character map only.
    options.layout_features = []
    options.hinting = False
    options.notdef_outline = True
    font = subset.load_font(collection_path, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=characters(rows_path))
    subsetter.subset(font)
    tmp = out_path + ".tmp"
    otf = out_path + ".otf.tmp"
    subset.save_font(font, otf, options)
    with open(otf, "rb") as f:
        data = f.read()
    os.remove(otf)
    with open(tmp, "w") as out:
        for start in range(0, len(data), 32):
            out.write("".join(f"0x{b:02x}," for b in data[start:start + 32]) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()

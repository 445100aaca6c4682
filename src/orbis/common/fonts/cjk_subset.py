#!/usr/bin/env python3
"""Cuts Noto Sans CJK TC Regular down to the characters the overlay's texts use and writes the
subset as a C++ byte list.

Usage: cjk_subset.py <NotoSansCJK-Regular.ttc> <out.inc> <text file>...

The characters are those past general punctuation (U+206F) in any of the text files: the UI
translation rows and every source file, since the save dialog, the default save titles and any
later table keep their texts in the code; the other UI fonts cover everything below. The cut is
made again only when that set of characters changed. The face is found in the collection by its
name, so a reordered collection still gives the Traditional Chinese one. Needs fontTools.
"""
import hashlib
import os
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection

FACE = "Noto Sans CJK TC"  # its full name; the style is Regular


def characters(text_paths):
    chars = set()
    for path in text_paths:
        with open(path, encoding="utf-8") as text:
            chars.update(ch for ch in text.read() if ord(ch) > 0x206F)
    return "".join(sorted(chars))


def face_number(collection_path):
    for number, font in enumerate(TTCollection(collection_path, lazy=True).fonts):
        if font["name"].getDebugName(4) == FACE:
            return number
    raise SystemExit(f"cjk_subset: {collection_path} holds no '{FACE}'")


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    collection_path, out_path = sys.argv[1:3]
    text = characters(sys.argv[3:])
    # The cut's first line names its characters and this script: an edit elsewhere leaves the
    # subset, and what is built from it, as it is.
    with open(__file__, "rb") as script:
        stamp = "// cut " + hashlib.sha256(text.encode("utf-8") + script.read()).hexdigest() + "\n"
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as cut:
            if cut.readline() == stamp:
                return
    options = subset.Options()
    options.font_number = face_number(collection_path)
    # The UI's rasteriser reads outlines and the character map only.
    options.layout_features = []
    options.hinting = False
    options.notdef_outline = True
    font = subset.load_font(collection_path, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=text)
    subsetter.subset(font)
    tmp = out_path + ".tmp"
    otf = out_path + ".otf.tmp"
    subset.save_font(font, otf, options)
    with open(otf, "rb") as f:
        data = f.read()
    os.remove(otf)
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(stamp)
        for start in range(0, len(data), 32):
            out.write("".join(f"0x{b:02x}," for b in data[start:start + 32]) + "\n")
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()

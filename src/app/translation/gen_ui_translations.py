#!/usr/bin/env python3
"""Turns the UI translation rows (a TSV file) into the sorted C++ table.

Usage: gen_ui_translations.py <rows.tsv> <out.cpp>

The first line names the columns. Every other line is one row: the English text, then its
translations in the order of Zeph::UiLanguage (1 to 14), tab-separated; \\n, \\t and \\\\ are the
only escapes. A row with a missing or extra column, an empty cell, a translation whose fmt
fields differ from the English, an unbalanced brace or a repeated English text stops the build.
"""
import os
import sys

HEADER = ["en", "pt-BR", "de", "es", "fr", "it", "ja", "ko", "es-419", "nl", "pl", "pt-PT",
          "ru", "tr", "zh-Hant"]
COLUMNS = len(HEADER)


class RowError(Exception):
    pass


def unescape(cell):
    out = []
    i = 0
    while i < len(cell):
        ch = cell[i]
        if ch == "\\":
            nxt = cell[i + 1] if i + 1 < len(cell) else ""
            if nxt == "n":
                out.append("\n")
            elif nxt == "t":
                out.append("\t")
            elif nxt == "\\":
                out.append("\\")
            else:
                raise RowError(f"unknown escape '\\{nxt}'")
            i += 2
            continue
        if ord(ch) < 0x20 or ord(ch) == 0x7F:
            raise RowError(f"control character U+{ord(ch):04X}; write it as an escape")
        out.append(ch)
        i += 1
    return "".join(out)


def fields(text):
    """The fmt replacement fields of a text, sorted; raises on a stray brace."""
    found = []
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "{":
            if text.startswith("{{", i):
                i += 2
                continue
            end = text.find("}", i)
            if end < 0 or "{" in text[i + 1:end]:
                raise RowError(f"unbalanced '{{' in {text!r}")
            found.append(text[i:end + 1])
            i = end + 1
            continue
        if ch == "}":
            if text.startswith("}}", i):
                i += 2
                continue
            raise RowError(f"unbalanced '}}' in {text!r}")
        i += 1
    return sorted(found)


def cpp_literal(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def read_rows(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        lines = raw.decode("utf-8").split("\n")
    except UnicodeDecodeError as e:
        raise SystemExit(f"{path}: not UTF-8 ({e})")
    if lines and lines[-1] == "":
        lines.pop()
    errors = []
    if not lines or lines[0].rstrip("\r").split("\t") != HEADER:
        raise SystemExit(f"{path}:1: the first line must name the columns: {' '.join(HEADER)}")
    rows = []
    seen = {}
    for number, line in enumerate(lines[1:], start=2):
        line = line.rstrip("\r")
        if line == "":
            continue
        try:
            cells = line.split("\t")
            if len(cells) != COLUMNS:
                raise RowError(f"{len(cells)} columns, expected {COLUMNS}")
            texts = [unescape(c) for c in cells]
            for column, text in enumerate(texts):
                if text == "":
                    raise RowError(f"column {HEADER[column]} is empty")
            want = fields(texts[0])
            for column, text in enumerate(texts[1:], start=1):
                got = fields(text)
                if got != want:
                    raise RowError(f"column {HEADER[column]} has the fields {got}, "
                                   f"the English has {want}")
            key = texts[0].encode("utf-8")
            if key in seen:
                raise RowError(f"repeats the English text of line {seen[key]}")
            seen[key] = number
            rows.append(texts)
        except RowError as e:
            errors.append(f"{path}:{number}: {e}")
    if errors:
        raise SystemExit("\n".join(errors))
    # Byte order of the UTF-8 key, the order the lookup's binary search relies on.
    rows.sort(key=lambda r: r[0].encode("utf-8"))
    return rows


def write_table(rows, out_path):
    parts = [
        "// Generated from ui_translations.tsv by gen_ui_translations.py; edit the TSV file.\n",
        '#include "app/translation/translate.h"\n\n#include <iterator>\n\n',
        "namespace Zeph {\nnamespace {\n\n",
        "constexpr UiTranslationRow kRows[] = {\n",
    ]
    for r in rows:
        parts.append(f"    {{{cpp_literal(r[0])}, {len(r[0].encode('utf-8'))}u,\n     {{")
        parts.append(",\n      ".join(cpp_literal(t) for t in r[1:]))
        parts.append("}},\n")
    parts.append("};\n\n")
    parts.append(
        "constexpr bool Sorted() {\n"
        "    for (std::size_t i = 1; i < std::size(kRows); ++i) {\n"
        "        const std::string_view a{kRows[i - 1].english, kRows[i - 1].english_length};\n"
        "        const std::string_view b{kRows[i].english, kRows[i].english_length};\n"
        "        if (!(a < b)) {\n"
        "            return false;\n"
        "        }\n"
        "    }\n"
        "    return true;\n"
        "}\n"
        "static_assert(Sorted(), \"UI translation rows out of order\");\n\n"
        "} // namespace\n\n"
        "constinit const std::span<const UiTranslationRow> UiTranslationTable{kRows};\n\n"
        "} // namespace Zeph\n")
    text = "".join(parts)
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, out_path)


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: gen_ui_translations.py <rows.tsv> <out.cpp>")
    rows = read_rows(argv[1])
    write_table(rows, argv[2])


if __name__ == "__main__":
    main(sys.argv)

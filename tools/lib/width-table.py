#!/usr/bin/env python3
"""Prints the code point ranges of width.cpp from this Python's Unicode
database: zero width (nonspacing and enclosing marks, format characters but
the soft hyphen, the Hangul vowel and final jamo), and two columns (East
Asian Wide and Fullwidth, and the whole of planes 2 and 3). Unassigned code
points join the ranges around them, which keeps the tables short.

    tools/lib/width-table.py > /tmp/t && (edit width.cpp's tables)
"""
import unicodedata


def cat(cp):
    return unicodedata.category(chr(cp))


def zero(cp):
    if cp == 0xAD:
        return False
    if 0x1160 <= cp <= 0x11FF or 0xD7B0 <= cp <= 0xD7FF:
        return True
    return cat(cp) in ("Mn", "Me", "Cf")


def wide(cp):
    return not zero(cp) and unicodedata.east_asian_width(chr(cp)) in ("W", "F")


def ranges(pred, planes=False):
    out, start, last = [], None, None
    for cp in range(0x110000):
        in_planes = planes and 0x20000 <= cp <= 0x3FFFD
        if cat(cp) == "Cn" and not in_planes:
            continue
        if pred(cp) or in_planes:
            if start is None:
                start = cp
            last = cp
        elif start is not None:
            out.append((start, last))
            start = None
    if start is not None:
        out.append((start, last))
    return out


def emit(name, rs):
    text, line = f"const Range {name}[] = {{\n", "\t"
    for a, b in rs:
        item = f"{{0x{a:04X}, 0x{b:04X}}}, "
        if len(line) + len(item) > 96:
            text += line.rstrip() + "\n"
            line = "\t"
        line += item
    return text + line.rstrip() + "\n};\n"


print(f"// Unicode {unicodedata.unidata_version}, by tools/lib/width-table.py")
print(emit("zero_width", ranges(zero)))
print(emit("double_width", ranges(wide, True)), end="")

#!/usr/bin/python3
"""Doxygen's input filter for the library's headers: their comments are plain `//` lines,
in the house style, and doxygen reads only `///`. A file's leading comment becomes the
file's description, a comment on lines of its own documents what follows it, and a comment
after a declaration on its line documents that declaration. Nothing else changes, so line
numbers stay.

Usage (Doxyfile): INPUT_FILTER = "python3 doc_comments.py"; the header's path is the argument.
"""
import re
import sys

OWN_LINE = re.compile(r"^(\s*)//(?!/)(.*)$")
TRAILING = re.compile(r"^(.*?\S)(\s+)//(?!/)(.*)$")


def outside_string(code):
    """Whether the end of `code` lies outside a string or character literal."""
    return code.count('"') % 2 == 0 and code.count("'") % 2 == 0


def is_example(text):
    """Example code in a comment is indented past the text: `//   code`."""
    return text.startswith("   ") and text.strip() != ""


def convert(lines):
    out = []
    in_example = False
    for i, line in enumerate(lines):
        m = OWN_LINE.match(line)
        if m:
            indent, text = m.groups()
            # The file's first comment describes the file (\file, at the end of its first line).
            if not out:
                text += " \\file"
            # A run of example lines is a code block, begun and ended on its own first and
            # last lines.
            if is_example(text):
                nxt = OWN_LINE.match(lines[i + 1]) if i + 1 < len(lines) else None
                last = not (nxt and is_example(nxt.group(2)))
                text = ("" if in_example else " \\code{.cpp}") + text + (" \\endcode" if last else "")
                in_example = not last
            out.append("%s///%s" % (indent, text))
            continue
        in_example = False
        m = TRAILING.match(line)
        if m and outside_string(m.group(1)) and not m.group(1).lstrip().startswith("#"):
            out.append("%s%s///<%s" % m.groups())
            continue
        out.append(line)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    sys.stdout.write("\n".join(convert(lines)))


if __name__ == "__main__":
    main()

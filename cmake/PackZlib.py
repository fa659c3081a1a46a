"""Packs a text file into a C array of its zlib-compressed bytes (with the
zlib header), for programs that keep a resource compressed and inflate it
when they need it.

    PackZlib.py SOURCE OUTPUT NAME

writes `static const unsigned char NAME[]` to OUTPUT, only when its content
changes."""

import os
import sys
import zlib


def main():
    source, output, name = sys.argv[1:4]
    with open(source, "rb") as handle:
        text = handle.read()
    packed = zlib.compress(text, 9)
    lines = ["// Generated from %s by cmake/PackZlib.py: do not edit." % os.path.basename(source),
             "// %d bytes of text, %d compressed." % (len(text), len(packed)),
             "static const unsigned char %s[] = {" % name]
    for start in range(0, len(packed), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in packed[start:start + 16]) + ",")
    lines.append("};")
    content = "\n".join(lines) + "\n"
    if os.path.exists(output):
        with open(output, "r") as handle:
            if handle.read() == content:
                return
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as handle:
        handle.write(content)


if __name__ == "__main__":
    main()

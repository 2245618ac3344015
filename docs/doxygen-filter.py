#!/usr/bin/env python3
"""Doxygen input filter for the public headers: their plain comments are the
documentation. A comment block right above a declaration becomes its brief
(`///`, or `/**` for a C comment), a comment behind a member on its line its
trailing doc (`///<`, `/**<`). The file's head (above #pragma once or the include
guard's #define) becomes the file's description; section rulers (`// ---`,
`/* ---`) stay plain."""
import re
import sys

LEADING = re.compile(r"^(\s*)//(?![/!<])(.*)$")
C_LEADING = re.compile(r"^(\s*)/\*(?![*!])(.*)$")
C_TRAILING = re.compile(r"^(.*?[;,{}])(\s*)/\*(?![*!<])(.*)$")
GUARD = re.compile(r"^#define \w+_H\s*$")
TRAILING = re.compile(r"^(.*?[;,{}])(\s*)//(?![/!<])(.*)$")
STRING = re.compile(r'"(?:\\.|[^"\\])*"')


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as source:
        lines = source.read().split("\n")
    head = True
    # The file's head describes the file: documenting the file is what makes
    # doxygen list (and check) the free functions it declares.
    out = ["/** @file */"]
    for line in lines:
        if head:
            if line.startswith("#pragma once") or GUARD.match(line):
                head = False
                out.append(line)
                continue
            if line.startswith("//") and not line.startswith("///"):
                line = "///" + line[2:]
            elif line.startswith("/*") and not line.startswith("/**"):
                line = "/**" + line[2:]
            out.append(line)
            continue
        leading = LEADING.match(line)
        if leading:
            text = leading.group(2)
            out.append(line if text.lstrip().startswith("---") else
                       f"{leading.group(1)}///{text}")
            continue
        c_leading = C_LEADING.match(line)
        if c_leading:
            text = c_leading.group(2)
            out.append(line if text.lstrip().startswith("---") else
                       f"{c_leading.group(1)}/**{text}")
            continue
        c_trailing = C_TRAILING.match(STRING.sub(lambda m: "x" * len(m.group(0)), line))
        if c_trailing and "/*" not in line[: len(c_trailing.group(1))]:
            cut = len(c_trailing.group(1)) + len(c_trailing.group(2))
            out.append(f"{line[:cut]}/**<{line[cut + 2:]}")
            continue
        trailing = TRAILING.match(STRING.sub(lambda m: "x" * len(m.group(0)), line))
        if trailing and "//" not in line[: len(trailing.group(1))]:
            cut = len(trailing.group(1)) + len(trailing.group(2))
            out.append(f"{line[:cut]}///<{line[cut + 2:]}")
            continue
        out.append(line)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()

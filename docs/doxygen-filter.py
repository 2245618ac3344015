#!/usr/bin/env python3
"""Doxygen input filter for the public headers: their plain comments are the
documentation. A comment block right above a declaration becomes its brief
(`///`), a comment behind a member on its line its trailing doc (`///<`). The
file's own head (above #pragma once) and section rulers (`// ---`) stay plain."""
import re
import sys

LEADING = re.compile(r"^(\s*)//(?![/!<])(.*)$")
TRAILING = re.compile(r"^(.*?[;,{}])(\s*)//(?![/!<])(.*)$")
STRING = re.compile(r'"(?:\\.|[^"\\])*"')


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as source:
        lines = source.read().split("\n")
    head = True
    out = []
    for line in lines:
        if head:
            if line.startswith("#pragma once"):
                head = False
            out.append(line)
            continue
        leading = LEADING.match(line)
        if leading:
            text = leading.group(2)
            out.append(line if text.lstrip().startswith("---") else
                       f"{leading.group(1)}///{text}")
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

#!/usr/bin/env python3
"""Writes the SUBCOMMANDS section of a man page for help2man --include: each
subcommand that `PROGRAM --help` lists under "Subcommands:", with the
description, usage and options of its own `PROGRAM SUB --help`. A subcommand
added to the program appears in the man page without an edit here.

    subcommands.py PROGRAM NAME OUTPUT      NAME: the program's name in the page
"""

import re
import subprocess
import sys

HELP_OPTIONS = ("-h,--help", "--help-all")


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def subcommands(program):
    listed, names = False, []
    for line in help_text(program).splitlines():
        if line == "Subcommands:":
            listed = True
        elif listed and re.match(r"^  [a-z]", line):
            names.append(line.split()[0])
        elif listed and line and not line.startswith(" "):
            listed = False
    return names


def help_text(program, *args):
    return subprocess.run([program, *args, "--help"], check=True, capture_output=True,
                          text=True).stdout


def section(program, name, sub):
    out = ['.SS "%s %s"' % (name, sub)]
    lines = help_text(program, sub).splitlines()
    if not any(line.startswith("Usage: ") for line in lines):
        # A program of its own that the subcommand runs (kiv gateway): its
        # help as it stands, exit statuses included.
        return out + [".PP", ".nf"] + [roff(line) for line in lines] + [".fi"]
    term = None
    header = None  # a heading such as "Options:", written before its first option
    for line in lines:
        usage = re.match(r"^Usage: \S+ (.*)$", line)
        option = re.match(r"^  (\S.*?)(?:\s{2,}(\S.*))?$", line)
        more = re.match(r"^\s{10,}(\S.*)$", line)
        if not line.strip() or line.startswith("Exit status:"):
            term = None
        elif usage:
            words = usage.group(1).split(" ", 1)
            out += [".PP", "\\fB%s %s\\fR %s" % (roff(name), roff(words[0]),
                                                roff(words[1] if len(words) > 1 else ""))]
        elif more and term is not None:
            out.append(roff(more.group(1)))
        elif option:
            term = option.group(1)
            if term.split()[0] in HELP_OPTIONS:
                term = None
                continue
            if header is not None:
                out += [".PP", "\\fI%s\\fR" % roff(header)]
                header = None
            out += [".TP", "\\fB%s\\fR" % roff(term)]
            if option.group(2):
                out.append(roff(option.group(2)))
        elif line.endswith(":") and not line.startswith(" "):
            term, header = None, line
        else:
            term = None
            out += [".PP", roff(line)]
    return out


def main(argv):
    program, name, output = argv[1:4]
    names = subcommands(program)
    if not names:
        sys.exit("%s --help lists no subcommands" % program)
    text = ["[SUBCOMMANDS]", "Each subcommand takes the options above before its name and "
            "its own options after it (\\fB%s\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-help\\fR); "
            "a subcommand that runs a program of its own takes only that program's options."
            % roff(name)]
    for sub in names:
        text += section(program, name, sub)
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/env python3
"""Runs the examples of the README and the guides in docs/, so that they stay true.

    examples_test.py --source DIR --build DIR [--only FILE] [--list]

What runs, per fenced block:
  ```sh        each block as one bash script (set -euo pipefail) in a fresh folder
               of its own, with the built kiv, kivsim and kiv-gateway first on
               PATH, build/release, examples/ and docs/ linked into it, HOME in
               it, and `scripts/run` standing for the built kiv (which is what
               scripts/run runs once it has built it). Paths under /tmp/ go into
               the block's folder; a `kivsim ... --link PATH &` is waited for
               until PATH exists. Whatever the block left running is ended.
  ```console   `$ COMMAND` lines run as above; the lines after each are the
               standard output it must print.
  ```toml      a configuration with a [gateway] table must pass
               `kiv-gateway --check`; a tag file must let `kiv --tags FILE read`
               read its first tag from the embedded station.
  ```json      every line is a JSON object.
  ```python    the block runs in Python 3 with the module of python/ and the
               library of this build, in a folder of its own as above.
A block is skipped, and the skip is printed with its reason, when its first
line is a comment `# needs ...` (hardware, a network, root: the reader sees it
too), or when the line before the block is `<!-- docs-check: skip: REASON -->`.
`<!-- docs-check: "OLD" -> "NEW" -->` before a block runs it with OLD replaced
by NEW (an hour of watching becomes seconds). A shell example outside a ```sh
or ```console block is an error: every example is either run or marked.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

# The guides and the front door. docs/performance.md and docs/robustness.md are
# notes of figures whose commands are the long runs that measured them.
NOTES = {"performance.md", "robustness.md", "mainpage.md"}

# The first words of a shell command line, to find shell examples in plain blocks.
COMMAND = re.compile(
    r"^(\$ |scripts/|build/|\./|kiv |kivsim |kiv-gateway |cmake |ctest |make |ninja |"
    r"/usr/bin/|\$HOME/|c\+\+ |cc |gcc |g\+\+ |dpkg |apt|sudo |systemctl |pip |python3 |"
    r"export |KIV_[A-Z_]+=)")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)\s*$")
MARKER = re.compile(r"^\s*<!--\s*docs-check:\s*(.*?)\s*-->\s*$")
SKIP_FIRST_LINE = re.compile(r"^#\s*(needs\b.*)$")
BLOCK_TIMEOUT_S = int(os.environ.get("KIV_DOCS_TIMEOUT", "120"))


class Block:
    def __init__(self, path, line, kind, text, marker):
        self.path, self.line, self.kind, self.text, self.marker = path, line, kind, text, marker

    def where(self):
        return f"{self.path}:{self.line}"


def parse(path, rel):
    """The fenced blocks of a Markdown file, and the plain blocks that hold shell lines."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks, errors = [], []
    i, previous = 0, ""
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            indent, fence, kind = len(m.group(1)), m.group(2), m.group(3)
            j = i + 1
            while j < len(lines) and not lines[j].strip().startswith(fence[:3]):
                j += 1
            body = [l[indent:] if l[:indent].strip() == "" else l.lstrip() for l in lines[i + 1:j]]
            marker = MARKER.match(previous)
            blocks.append(Block(rel, i + 1, kind, "\n".join(body) + "\n",
                                marker.group(1) if marker else None))
            previous, i = "", j + 1
            continue
        # A plain (indented) code block: four spaces more than the text before it.
        if line.startswith("    ") and previous.strip() == "" and line.strip():
            first = line.strip()
            if COMMAND.match(first):
                errors.append(f"{rel}:{i + 1}: a shell example outside a ```sh block "
                              f"(mark it, or fence it so that this check runs it): {first}")
        if line.strip():
            previous = line
        elif not previous.startswith("<!--"):
            previous = ""
        i += 1
    return blocks, errors


class Runner:
    def __init__(self, source, build, top, programs):
        self.source, self.build, self.top = source, build, top
        self.bin = os.path.join(top, "bin")
        os.makedirs(self.bin)
        for name, path in programs.items():
            os.symlink(os.path.abspath(path), os.path.join(self.bin, name))
        self.count = 0

    def folder(self):
        self.count += 1
        work = os.path.join(self.top, f"block{self.count}")
        os.makedirs(os.path.join(work, "build"))
        os.makedirs(os.path.join(work, "tmp"))
        os.makedirs(os.path.join(work, "home"))
        os.symlink(self.build, os.path.join(work, "build", "release"))
        for name in ("examples", "docs", "tools"):
            os.symlink(os.path.join(self.source, name), os.path.join(work, name))
        return work

    def env(self, work):
        env = dict(os.environ)
        for name in ("KIV_TAGS", "KIV_LIBRARY", "LD_LIBRARY_PATH"):
            env.pop(name, None)
        env.update(PATH=self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "home"),
                   TMPDIR=os.path.join(work, "tmp"), TERM="dumb", LC_ALL="C.UTF-8")
        return env

    def bash(self, script, work):
        """Runs script in its own process group; ends what it left behind."""
        prelude = (
            "set -euo pipefail\n"
            "scripts/run() { kiv \"$@\"; }\n"
            "docs_check_wait_for() {  # a background station's --link\n"
            "  local i; for i in $(seq 1000); do [ -e \"$1\" ] && return 0; sleep 0.01; done\n"
            "  echo \"docs check: $1 did not appear\" >&2; return 1\n"
            "}\n")
        # Output into files, not pipes: a station left in the background keeps
        # a pipe open, but the block ends when its shell does.
        out_path, err_path = os.path.join(work, ".stdout"), os.path.join(work, ".stderr")
        with open(out_path, "w") as out_file, open(err_path, "w") as err_file:
            p = subprocess.Popen(["bash", "-c", prelude + script], cwd=work,
                                 env=self.env(work), stdin=subprocess.DEVNULL, stdout=out_file,
                                 stderr=err_file, start_new_session=True)
            try:
                rc = p.wait(timeout=BLOCK_TIMEOUT_S)
                late = ""
            except subprocess.TimeoutExpired:
                rc, late = 124, f"\ndocs check: still running after {BLOCK_TIMEOUT_S} s"
            finally:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        with open(out_path) as f:
            out = f.read()
        with open(err_path) as f:
            err = f.read() + late
        return rc, out, err

    @staticmethod
    def localise(text, work):
        """Paths under /tmp/ go into the block's folder; background stations are awaited."""
        text = text.replace("/tmp/", os.path.join(work, "tmp") + "/")
        out = []
        for line in text.split("\n"):
            out.append(line)
            m = re.match(r"^(?!\s*#).*\bkivsim\b.*--link\s+(\S+).*&\s*(#.*)?$", line)
            if m:
                out.append(f"docs_check_wait_for {m.group(1)}")
        return "\n".join(out)

    def run_sh(self, block):
        work = self.folder()
        rc, out, err = self.bash(self.localise(block.text, work), work)
        return None if rc == 0 else f"exit status {rc}\n{out[-2000:]}{err[-3000:]}"

    def run_console(self, block):
        work = self.folder()
        steps, current = [], None
        for line in block.text.rstrip("\n").split("\n"):
            if line.startswith("$ "):
                current = [line[2:], []]
                steps.append(current)
            elif current is not None:
                current[1].append(line.rstrip())
        for command, expected in steps:
            rc, out, err = self.bash(self.localise(command, work), work)
            got = [l.rstrip() for l in out.rstrip("\n").split("\n")] if out else []
            if rc != 0 or got != expected:
                return (f"$ {command}: exit status {rc}\nexpected:\n" + "\n".join(expected) +
                        "\ngot:\n" + out + err[-2000:])
        return None

    def run_toml(self, block):
        work = self.folder()
        path = os.path.join(work, "example.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(block.text)
        if re.search(r"^\[gateway\]", block.text, re.M):
            command = f"kiv-gateway --check {path}"
        elif re.search(r"^\[\[tag\]\]", block.text, re.M):
            name = re.search(r'^name\s*=\s*"([^"]+)"', block.text.split("[[tag]]", 1)[1], re.M)
            command = f"kiv --tags {path} read {name.group(1)}"
        else:
            return "a TOML example that is neither a gateway configuration nor a tag file"
        rc, out, err = self.bash(command, work)
        return None if rc == 0 else f"$ {command}: exit status {rc}\n{out}{err}"

    def run_python(self, block):
        if not self.library:
            return "a Python example, and no --library to run it with"
        work = self.folder()
        path = os.path.join(work, "example.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.localise(block.text, work))
        rc, out, err = self.bash(
            f"PYTHONDONTWRITEBYTECODE=1 PYTHONPATH={self.source}/python "
            f"KIV_LIBRARY={self.library} /usr/bin/python3 {path}",
            work)
        return None if rc == 0 else f"exit status {rc}\n{out}{err}"

    @staticmethod
    def run_json(block):
        for n, line in enumerate(block.text.strip().split("\n")):
            try:
                if not isinstance(json.loads(line), dict):
                    return f"line {n + 1} is not a JSON object"
            except ValueError as e:
                return f"line {n + 1}: {e}"
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--kiv", help="the kiv program (default: in --build)")
    ap.add_argument("--kivsim", help="the kivsim program (default: in --build)")
    ap.add_argument("--gateway", help="the kiv-gateway program (default: in --build)")
    ap.add_argument("--library", help="the shared library, for the Python examples")
    ap.add_argument("--only", help="check only this file (relative to --source)")
    ap.add_argument("--list", action="store_true", help="list the blocks, run none")
    args = ap.parse_args()
    source, build = os.path.abspath(args.source), os.path.abspath(args.build)

    files = ["README.md"] + sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(source, "docs"))
        if f.endswith(".md") and f not in NOTES)
    if args.only:
        files = [args.only]
    blocks, errors = [], []
    for rel in files:
        b, e = parse(os.path.join(source, rel), rel)
        blocks += b
        errors += e

    top = tempfile.mkdtemp(prefix="kiv-docs-check.")
    programs = {"kiv": args.kiv or os.path.join(build, "tools/kiv/kiv"),
                "kivsim": args.kivsim or os.path.join(build, "tools/kivsim/kivsim"),
                "kiv-gateway": args.gateway or os.path.join(build, "tools/kiv/kiv-gateway")}
    runner = Runner(source, build, top, programs)
    runner.library = os.path.abspath(args.library) if args.library else None
    kinds = {"sh": runner.run_sh, "console": runner.run_console, "toml": runner.run_toml,
             "json": runner.run_json, "python": runner.run_python}
    passed = failed = skipped = 0
    try:
        for block in blocks:
            run = kinds.get(block.kind)
            if run is None:
                continue  # C, C#, Pascal, Python, text: read, not run
            first = block.text.split("\n", 1)[0].strip()
            reason = None
            if SKIP_FIRST_LINE.match(first):
                reason = SKIP_FIRST_LINE.match(first).group(1)
            elif block.marker and block.marker.startswith("skip:"):
                reason = block.marker[len("skip:"):].strip()
            if reason:
                skipped += 1
                print(f"skip {block.where()} ({block.kind}): {reason}")
                continue
            if block.marker:
                m = re.match(r'^"(.*)"\s*->\s*"(.*)"$', block.marker)
                if not m:
                    errors.append(f"{block.where()}: a docs-check marker of no known form")
                    continue
                block.text = block.text.replace(m.group(1), m.group(2))
            if args.list:
                print(f"run  {block.where()} ({block.kind})")
                continue
            why = run(block)
            if why is None:
                passed += 1
                print(f"ok   {block.where()} ({block.kind})")
            else:
                failed += 1
                print(f"FAIL {block.where()} ({block.kind}): {why}")
    finally:
        shutil.rmtree(top, ignore_errors=True)
    for e in errors:
        print(f"FAIL {e}")
    failed += len(errors)
    print(f"docs examples: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

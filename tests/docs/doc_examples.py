#!/usr/bin/python3
"""Runs every example shown in README.md and docs/*.md and compares its output.

The convention, for whoever writes the pages (docs/README.md says the same):

- A fenced block whose info string is `console` is a shell session. A line
  starting with `$ ` is a command (a line ending in a backslash continues
  it on the next line, as in the shell); the lines after it, up to the next
  command, are what the command prints on standard output and standard
  error together, in the order written. A line that is exactly `...`
  stands for any number of lines (none included) that the page leaves out;
  every other line must match a line of the output exactly (trailing blanks
  aside, which editors strip). Every command must exit with status 0: a
  command shown failing says so itself, as in `feret ... || echo "status $?"`.
- A fenced block whose info string is `pycon` is a Python session, run by
  /usr/bin/python3's doctest (ELLIPSIS on: `...` in an expected line stands
  for any text) with the built module `feret` importable.
- Every other fenced block is an illustration and is not run. It must say
  why in its info string, after the language: ```` ```sh not run: REASON ````.
  A block without a reason, and an indented code block (which cannot carry
  one), fail the check, so that no example goes untested by accident.

Every relative link of a page ([text](path) or [text](path#anchor), and
#anchor within the page) must name a file that exists and, with an anchor,
a heading of that Markdown file (GitHub's anchors: the heading in lower
case, punctuation dropped, blanks as hyphens).

The blocks of one page run in page order in one scratch directory of their
own, so a later block may use the files an earlier one wrote; in it,
`examples` is the repository's examples/ directory, and the build's bin
directory comes first on PATH (so `feret`, `feret_clip`, `feret_profile`
and `make_packing` are the programs just built). A console block whose
commands run `mpirun` runs only when the build has distributed runs
(--mpi), with the environment the rest of the suite gives mpirun; a console
block whose commands run `python3`, and every pycon block, only when the
Python module was built (--python-path). Blocks skipped for either reason
are listed, and so are the pages' blocks that are not run.

Usage: doc_examples.py --bin DIR --source DIR --work DIR [--python-path DIR] [--mpi] [PAGE.md ...]
Exit status 0 when every block run printed what its page shows, 1 otherwise.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

PYTHON = "/usr/bin/python3"
ELISION = "..."
COMMAND_TIMEOUT = 900  # seconds; a hung example fails instead of hanging the suite

FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
LIST_ITEM = re.compile(r"^( *)([-*+]|\d+[.)]) +")
NOT_RUN = re.compile(r"\bnot run:\s*\S")


class Block:
    def __init__(self, page, line, info, lines):
        self.page = page
        self.line = line  # line of the opening fence, from 1
        self.info = info.strip()
        self.kind = self.info.split()[0] if self.info else ""
        self.lines = lines

    def where(self):
        return f"{self.page}:{self.line}"


def read_blocks(path, name):
    """The fenced blocks of a Markdown page, and the faults of its layout (indented code, unclosed fences)."""
    with open(path, encoding="utf-8") as f:
        text = f.read().split("\n")
    blocks, faults = [], []
    fence = None  # (indent, marker, info, first line, lines) while inside a block
    previous_blank = True
    list_indent = None  # where a list item's text starts, while in a list
    for number, line in enumerate(text, start=1):
        if fence is not None:
            indent, marker, info, start, lines = fence
            stripped = line.strip()
            if stripped.startswith(marker[0] * len(marker)) and set(stripped) == {marker[0]}:
                blocks.append(Block(name, start, info, lines))
                fence = None
            else:
                # The block's own lines, less the fence's indentation (a block inside a list item).
                cut = len(line) - len(line.lstrip(" "))
                lines.append(line[min(cut, indent):])
            previous_blank = False
            continue
        opening = FENCE.match(line)
        if opening:
            fence = (len(opening.group(1)), opening.group(2), opening.group(3), number, [])
            continue
        if not line.strip():
            previous_blank = True
            continue
        indent = len(line) - len(line.lstrip(" "))
        item = LIST_ITEM.match(line)
        if previous_blank and indent >= (list_indent or 0) + 4 and not (item and indent < (list_indent or 0) + 4):
            faults.append(f"{name}:{number}: an indented code block; fence it (```console, or ```LANG not run: REASON)")
        if item:
            list_indent = len(item.group(0))
        elif indent == 0:
            list_indent = None
        previous_blank = False
    if fence is not None:
        faults.append(f"{name}:{fence[3]}: a fenced block that is never closed")
    return blocks, faults


def parse_session(block):
    """The commands of a console block: (command, expected lines), in order."""
    steps, pending = [], None
    for line in block.lines:
        if pending is not None:  # a continued command line
            pending += "\n" + line
            if not line.endswith("\\"):
                steps.append((pending, []))
                pending = None
            continue
        if line.startswith("$ "):
            command = line[2:]
            if command.endswith("\\"):
                pending = command
            else:
                steps.append((command, []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise ValueError(f"{block.where()}: output before the first command: {line!r}")
    if pending is not None:
        raise ValueError(f"{block.where()}: the last command ends in a backslash")
    if not steps:
        raise ValueError(f"{block.where()}: a console block with no command (a line starting with '$ ')")
    return steps


def matches(expected, actual):
    """Whether the output lines `actual` are the lines `expected`, a line '...' standing for any lines."""
    expected = [e.rstrip() for e in expected]
    actual = [a.rstrip() for a in actual]
    # Trailing blank lines of the page's block carry no meaning.
    while expected and not expected[-1]:
        expected.pop()
    # can[i][j]: expected[i:] matches actual[j:].
    can = [[False] * (len(actual) + 1) for _ in range(len(expected) + 1)]
    can[len(expected)][len(actual)] = True
    for i in range(len(expected) - 1, -1, -1):
        for j in range(len(actual), -1, -1):
            if expected[i] == ELISION:
                can[i][j] = can[i + 1][j] or (j < len(actual) and can[i][j + 1])
            else:
                can[i][j] = j < len(actual) and expected[i] == actual[j] and can[i + 1][j + 1]
    return can[0][0]


def needs(block, steps):
    """What a block needs of the build: 'mpi', 'python' or neither."""
    if block.kind == "pycon":
        return {"python"}
    commands = " ".join(command for command, _ in steps)
    wanted = set()
    if re.search(r"\bmpirun\b", commands):
        wanted.add("mpi")
    if re.search(r"\bpython3\b", commands):
        wanted.add("python")
    return wanted


def run_console(block, steps, scratch, env):
    """Runs a console block's commands in turn; the faults found, one a command (a later command still runs)."""
    faults = []
    for command, expected in steps:
        try:
            done = subprocess.run(["bash", "-c", command], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            faults.append(f"{block.where()}: `{command}` took more than {COMMAND_TIMEOUT} s")
            continue
        output = done.stdout.decode("utf-8", errors="backslashreplace").split("\n")
        if output and output[-1] == "":
            output.pop()
        if done.returncode != 0:
            faults.append(f"{block.where()}: `{command}` ended with status {done.returncode} "
                          f"(a command shown failing says so: `... || echo \"status $?\"`); it printed:\n"
                          + "\n".join(output))
        elif not matches(expected, output):
            faults.append(f"{block.where()}: `{command}` printed other lines than the page shows.\n"
                          "--- the page:\n" + "\n".join(expected) + "\n--- the command:\n" + "\n".join(output))
    return faults


def run_pycon(block, scratch, env):
    """Runs a pycon block with doctest; its faults. Line numbers in doctest's report are the page's."""
    if not any(line.startswith(">>> ") for line in block.lines):
        return [f"{block.where()}: a pycon block with no '>>> ' line"]
    session = os.path.join(scratch, f".{os.path.basename(block.page)}")
    with open(session, "w", encoding="utf-8") as f:
        f.write("\n" * block.line + "\n".join(block.lines) + "\n")
    try:
        done = subprocess.run([PYTHON, "-m", "doctest", "-o", "ELLIPSIS", session], cwd=scratch, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=COMMAND_TIMEOUT)
    except subprocess.TimeoutExpired:
        return [f"{block.where()}: the session took more than {COMMAND_TIMEOUT} s"]
    finally:
        os.remove(session)
    if done.returncode != 0:
        return [f"{block.where()}: the session failed (doctest's line numbers are the page's):\n"
                + done.stdout.decode("utf-8", errors="backslashreplace")]
    return []


LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} +(.*?) *#*$")


def prose_lines(path):
    """The lines of a Markdown file outside its fenced blocks, with their numbers."""
    fence = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, start=1):
        opening = FENCE.match(line)
        if opening:
            marker = opening.group(2)
            if fence is None:
                fence = marker
            elif marker[0] == fence[0] and len(marker) >= len(fence) and not opening.group(3).strip():
                fence = None
            continue
        if fence is None:
            yield number, line


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file (outside fenced blocks)."""
    found, counts = set(), {}
    for _, line in prose_lines(path):
        heading = HEADING.match(line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
            n = counts.get(slug, 0)
            counts[slug] = n + 1
            found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def check_links(source, page):
    """Faults of the page's relative links: a file that is not there, an anchor no heading gives."""
    faults = []
    path = os.path.join(source, page)
    for number, line in prose_lines(path):
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # a URL
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked):
                faults.append(f"{page}:{number}: the link {target} names no file")
            elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                faults.append(f"{page}:{number}: the link {target}: {os.path.relpath(linked, source)} has no "
                              f"heading with the anchor #{anchor}")
    return faults


def snapshot(directory):
    """Every file under `directory` with its size and modification time: examples must leave the tree alone."""
    seen = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            status = os.stat(path)
            seen[path] = (status.st_size, status.st_mtime_ns)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the build's bin directory (feret, feret_clip, ...)")
    parser.add_argument("--source", required=True, help="the repository's top directory")
    parser.add_argument("--work", required=True, help="where the scratch directories go (emptied first)")
    parser.add_argument("--python-path", help="the built module's directory; without it Python examples are skipped")
    parser.add_argument("--mpi", action="store_true", help="the build runs distributed: run the mpirun examples")
    parser.add_argument("pages", nargs="*", help="pages relative to --source (default: README.md and docs/*.md)")
    args = parser.parse_args()

    source = os.path.abspath(args.source)
    pages = args.pages or ["README.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs")) if name.endswith(".md"))

    env = dict(os.environ)
    env["PATH"] = os.path.abspath(args.bin) + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    env["LC_ALL"] = "C.UTF-8"
    env.pop("PYTHONPATH", None)
    if args.python_path:
        env["PYTHONPATH"] = os.path.abspath(args.python_path)
    if args.mpi:
        # What the suite gives mpirun (CTest passes it); the same by hand: root allowed, more ranks than CPUs.
        for variable in ("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "OMPI_MCA_rmaps_base_oversubscribe"):
            env.setdefault(variable, "1")
    for variable in ("FERET_RANK_STATISTICS", "FERET_HALO_LAYERS"):
        env.pop(variable, None)  # they change what the programs print or do

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    examples = os.path.join(source, "examples")
    before = snapshot(examples)

    failures, ran, commands, skipped, illustrations = [], 0, 0, [], []
    for page in pages:
        blocks, faults = read_blocks(os.path.join(source, page), page)
        failures += faults + check_links(source, page)
        scratch = os.path.join(work, re.sub(r"[^A-Za-z0-9]+", "_", page))
        os.makedirs(scratch)
        os.symlink(examples, os.path.join(scratch, "examples"))
        for block in blocks:
            if block.kind not in ("console", "pycon"):
                if not NOT_RUN.search(block.info):
                    failures.append(f"{block.where()}: a ```{block.info} block is neither run (console, pycon) "
                                    "nor says why not (```LANG not run: REASON)")
                else:
                    illustrations.append(f"{block.where()}: {block.info}")
                continue
            try:
                steps = parse_session(block) if block.kind == "console" else []
            except ValueError as e:
                failures.append(str(e))
                continue
            missing = []
            wanted = needs(block, steps)
            if "mpi" in wanted and not args.mpi:
                missing.append("mpirun (built without FERET_MPI)")
            if "python" in wanted and not args.python_path:
                missing.append("the Python module (built without FERET_PYTHON)")
            if missing:
                skipped.append(f"{block.where()}: needs " + " and ".join(missing))
                continue
            faults = run_console(block, steps, scratch, env) if block.kind == "console" else run_pycon(block, scratch, env)
            ran += 1
            commands += len(steps) if block.kind == "console" else sum(
                line.startswith(">>> ") for line in block.lines)
            print(f"{'FAIL' if faults else 'ok  '} {block.where()} ({block.kind})", flush=True)
            failures += faults

    if snapshot(examples) != before:
        failures.append("an example changed files under examples/: examples must write into their scratch directory")
    for line in illustrations:
        print(f"not run (illustration) {line}")
    for line in skipped:
        print(f"skipped {line}")
    print(f"{ran} blocks run ({commands} commands and statements), {len(skipped)} skipped, "
          f"{len(illustrations)} illustrations not run, {len(failures)} failures")
    if ran == 0:
        failures.append("no example was run: are the pages there?")
    for fault in failures:
        print("\n" + fault, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

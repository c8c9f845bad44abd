#!/usr/bin/env python3
"""Runs the commands the README shows, in the state scripts/demo leaves.

Usage: readme_test.py SOURCE-FOLDER BUILD-FOLDER

Every fenced block of README.md is either a session (lines beginning with
"$ ": the commands, each followed by the output the README shows for it) or
one of the blocks in LEFT_OUT, which says why it is not run here. A block
that is neither fails the test, so that a new block is run or its reason
given.

The sessions run one after the other in one folder, as a reader runs them:
in the state scripts/demo leaves, made by scripts/demo-campaign (campaign/
and archive/, with build/ and scripts/ links to the build and source
folders), so that what a session leaves behind reaches the sessions after
it. Each command runs through bash with pipefail in that folder with build/
on PATH, standard error into the same stream as standard output (as on a
terminal). The sessions' python3 is the interpreter running this test, with
the build folder's Python package and ObsPy (found as
tests/support/obspy_path.py finds it) importable; without ObsPy the sessions
that use them are skipped, saying so. A command's exit status, also that of
a command failing inside a
pipeline, must be the one its "# exits with N" comment gives, else 0. Where
the README shows output, the output must be it, where
  - a line "..." stands for any number of lines left out,
  - the session's folder is shown as /tmp/sess (the README says so),
  - run times ("in 0.18 s") may differ (the README says they vary).
"""
import os
import re
import subprocess
import sys
import tempfile

# Blocks not run here, by their first line, and why.
LEFT_OUT = {
    "scripts/demo ": "builds and installs; this test makes the state it leaves with scripts/demo-campaign",
    "scripts/install ": "installs into ~/.local; scripts/package-test and the install test cover installing",
    "keldro RECORDING [OUTDIR] [/t:TYPE]": "the synopsis, not a command",
    "keldro-batch convert SOURCE... --out OUTROOT": "the synopsis, not a command",
    "import obspy": "Python with ObsPy, not a Debian package; the Obspy tests read the same files",
    "net,sta,loc,chan,ondate": "a station table, not a command",
    "find /media/disk1": "a disk, GNU parallel and sbatch that the demo has not; scripts/slurm-test runs these lines",
    "scripts/deps ": "building, testing and benchmarking the project itself, not commands on the demo's archive",
    "python3 -m venv ": "pip into a virtual environment; the Python test (Install) builds the package so",
}

SESSION_FOLDER = "/tmp/sess"


def blocks(readme):
    """The fenced blocks: (line number of the fence, lines)."""
    out, current, start = [], None, 0
    for n, line in enumerate(readme.split("\n"), 1):
        if line.startswith("```"):
            if current is None:
                current, start = [], n
            else:
                out.append((start, current))
                current = None
        elif current is not None:
            current.append(line)
    return out


def commands(lines):
    """The commands of a session: (command, expected output lines, status)."""
    out = []
    for line in lines:
        if line.startswith("$ "):
            cmd = line[2:]
            m = re.search(r"#\s*exits with (\d+)\s*$", cmd)
            out.append([cmd, [], int(m.group(1)) if m else 0])
        else:
            out[-1][1].append(line)
    return out


def normal(text, folder):
    """The output as the README shows it: the session's folder as /tmp/sess,
    run times as T."""
    text = text.replace(os.path.realpath(folder), SESSION_FOLDER).replace(folder, SESSION_FOLDER)
    return re.sub(r"\bin \d+\.\d+ s\b", "in T s", text)


def matches(expected, actual):
    """Whether the output lines match the README's, "..." for any lines."""
    pattern = ""
    for line in expected:
        pattern += r"(?:[^\n]*\n)*?" if line == "..." else re.escape(line) + r"\n"
    return re.fullmatch(pattern, actual) is not None


def make_demo_state(source, build, folder):
    os.symlink(build, os.path.join(folder, "build"))
    os.symlink(os.path.join(source, "scripts"), os.path.join(folder, "scripts"))
    r = subprocess.run([os.path.join(source, "scripts", "demo-campaign")], cwd=folder,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit("scripts/demo-campaign failed (%d):\n%s" % (r.returncode, r.stdout))


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    sys.path.insert(0, os.path.join(source, "tests", "support"))
    from obspy_path import obspy_path
    obspy, no_obspy = obspy_path(source)
    # Sanitizer builds make no Python package: its sessions cannot run there.
    if not os.path.isdir(os.path.join(build, "python", "keldro")):
        no_obspy = no_obspy or "this build has no Python package (the sanitizer builds make none)"
    tools = tempfile.TemporaryDirectory(prefix="keldro-readme-bin-")
    os.symlink(sys.executable, os.path.join(tools.name, "python3"))
    env = dict(os.environ, PATH=os.pathsep.join([build, tools.name, os.environ.get("PATH", "")]),
               PYTHONPATH=os.pathsep.join(p for p in [os.path.join(build, "python"), obspy] if p),
               LC_ALL="C.UTF-8", TZ="UTC")
    faults, sessions = [], 0
    tmp = tempfile.TemporaryDirectory(prefix="keldro-readme-")
    folder = tmp.name
    make_demo_state(source, build, folder)
    for start, lines in blocks(readme):
        if not any(l.startswith("$ ") for l in lines):
            first = lines[0] if lines else ""
            if not any(first.startswith(k) for k in LEFT_OUT):
                faults.append("README.md:%d: a block that is neither a session nor left out: %s" % (start, first))
            continue
        if not lines[0].startswith("$ "):
            faults.append("README.md:%d: a session must begin with a command" % start)
            continue
        sessions += 1
        if no_obspy and any(re.search(r"\bimport (keldro|obspy)\b", l) for l in lines):
            print("skipped README.md:%d: %s" % (start, no_obspy))
            continue
        for cmd, expected, status in commands(lines):
            r = subprocess.run(["/bin/bash", "-o", "pipefail", "-c", cmd], cwd=folder, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            got = normal(r.stdout.decode("utf-8", "replace"), folder)
            where = "README.md:%d: $ %s" % (start, cmd)
            if r.returncode != status:
                faults.append("%s\n  exits with %d, the README gives %d; its output:\n%s" %
                              (where, r.returncode, status, got))
            if expected and not matches([normal(e, folder) for e in expected], got):
                faults.append("%s\n  prints:\n%s  where the README shows:\n%s" %
                              (where, got, "\n".join(expected) + "\n"))
            print("ran %s (%d)" % (where, r.returncode))
    tmp.cleanup()
    tools.cleanup()
    if sessions == 0:
        faults.append("README.md: no session found")
    for f in faults:
        print("FAIL " + f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

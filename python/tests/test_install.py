"""The installed module: where the system interpreter finds it, the example run with it, and its stub."""

import ast
import os
import pathlib
import re
import site
import subprocess
import sys

import feret
from conftest import EXAMPLES, environment


def test_installed_module_runs_the_example(tmp_path):
    module_dir = environment("FERET_PYTHON_INSTALL_DIR")  # relative to the install prefix
    prefix = tmp_path / "prefix"
    subprocess.run([environment("FERET_CMAKE"), "--install", environment("FERET_BUILD_DIR"), "--prefix", prefix],
                   check=True, capture_output=True)
    installed = prefix / module_dir
    names = sorted(p.name for p in installed.iterdir())
    assert len(names) == 2 and names[0].startswith("feret.cpython-") and names[1] == "feret.pyi", names
    # With the default prefix, that is a directory the interpreter searches.
    if environment("FERET_INSTALL_PREFIX") == "/usr/local":
        assert os.path.join("/usr/local", module_dir) in site.getsitepackages()

    env = dict(os.environ, PYTHONPATH=str(installed))
    where = subprocess.run([sys.executable, "-c", "import feret; print(feret.__file__)"], cwd=tmp_path, env=env,
                           check=True, capture_output=True, text=True).stdout
    assert pathlib.Path(where.strip()).parent == installed
    run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", "figure.png"], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "5000 particles: 3760 bulk cells, 1240 on the bounds, 0 empty" in run.stdout
    figure = (tmp_path / "figure.png").read_bytes()
    assert figure.startswith(b"\x89PNG") and len(figure) > 10000


def test_example_draws_the_commands_dump(feret_command, tmp_path):
    """The example's --cells reads the command's dump by column name and finds the numbers it measures itself."""
    cells = tmp_path / "cells.dump"
    subprocess.run([feret_command, "profile", EXAMPLES / "poured5k.dump", "--orientation-file",
                    EXAMPLES / "poured5k.orientations", "-o", cells], check=True, capture_output=True)
    summaries = []
    for args in (["measured.png"], ["--cells", cells, "from_dump.png"]):
        run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", *args], cwd=tmp_path,
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        summaries.append([line for line in run.stdout.splitlines() if not line.startswith("figure: ")])
    assert summaries[0] == summaries[1] and len(summaries[0]) == 2, summaries
    assert "1240 on the bounds" in summaries[0][0]

    extents = tmp_path / "extents.dump"
    subprocess.run([feret_command, "extents", EXAMPLES / "poured5k.dump", "--direction", "0", "0", "1", "-o", extents],
                   check=True, capture_output=True)
    run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", "--cells", extents, "x.png"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 1 and "no columns p0 ... pS" in run.stderr
    assert not (tmp_path / "x.png").exists()

    # Three particles at rest measured with --zero-direction nan: the dump
    # holds nan for their extents, and the example leaves them out.
    lines = (EXAMPLES / "poured5k.dump").read_text().splitlines()
    for k in (9, 500, 4000):
        fields = lines[k].split()
        fields[6:9] = ["0", "0", "0"]
        lines[k] = " ".join(fields)
    still = tmp_path / "still.dump"
    still.write_text("\n".join(lines) + "\n")
    rest = tmp_path / "rest.dump"
    subprocess.run([feret_command, "profile", still, "--orientation", "vx,vy,vz", "--zero-direction", "nan", "-o", rest],
                   check=True, capture_output=True)
    run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", "--cells", rest, "rest.png"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "5000 particles: " in run.stdout and ", 3 without a direction" in run.stdout, run.stdout


def parameters(signature):
    """The parameter names of a pybind11 signature line, or of a stub's function, without self."""
    if isinstance(signature, ast.FunctionDef):
        a = signature.args
        return [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs if p.arg != "self"]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    return [n for n in re.findall(r"(?:^|, )\*?(\w+):", inside) if n != "self"]


def signatures(doc):
    """The parameter names of every signature of a pybind11 docstring (one per overload, in order)."""
    lines = doc.splitlines()
    if "Overloaded function." not in lines[:2]:
        return [parameters(lines[0])]
    return [parameters(re.sub(r"^\d+\. ", "", line)) for line in lines if re.match(r"^\d+\. \w+\(", line)]


def test_stub_matches_the_module():
    stub = ast.parse((pathlib.Path(__file__).resolve().parents[1] / "feret.pyi").read_text())
    names = set()
    for node in stub.body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
            assert [parameters(node)] == signatures(getattr(feret, node.name).__doc__), node.name
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
            cls = getattr(feret, node.name)
            members = {}  # name: every stub definition (several for an overloaded one)
            for n in node.body:
                if isinstance(n, ast.FunctionDef):
                    members.setdefault(n.name, []).append(n)
            assert {n for n in members if not n.startswith("_")} == {n for n in vars(cls) if not n.startswith("_")}
            for name, defs in members.items():
                if not any(isinstance(d, ast.Name) and d.id == "property" for d in defs[0].decorator_list):
                    stub_signatures = [parameters(d) for d in defs]
                    assert stub_signatures == signatures(getattr(cls, name).__doc__), f"{node.name}.{name}"
    assert names == {n for n in vars(feret) if not n.startswith("_")} | {"__version__"}


def test_example_says_which_frame_it_draws(feret_command, tmp_path):
    cells = tmp_path / "cells.dump"
    subprocess.run([feret_command, "profile", EXAMPLES / "periodic.dump", "--orientation", "vx,vy,vz", "--slices", "10",
                    "--zero-direction", "nan", "-o", cells], check=True, capture_output=True)
    for choice, said in [(None, "drawing frame 4 of 4, timestep 20000"), ("first", "drawing frame 1 of 4, timestep 5000"),
                         ("10000", "drawing frame 2 of 4, timestep 10000")]:
        run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", "--cells", cells, "f.png",
                              *(["--frame", choice] if choice else [])], cwd=tmp_path, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        assert said in run.stdout and f"timestep {said.split()[-1]}: 400 particles" in run.stdout, run.stdout
    run = subprocess.run([sys.executable, EXAMPLES / "analyse_dump.py", "--cells", cells, "--frame", "7", "f.png"],
                         cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode != 0 and "--frame 7: not first, last or one of the timesteps" in run.stderr

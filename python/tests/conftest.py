"""Fixtures of the Python module's tests: the bundled dumps, and the feret command as the reference.

CTest sets FERET_COMMAND (the built feret binary), FERET_BUILD_DIR and
PYTHONPATH (the built module).
"""

import os
import pathlib
import subprocess

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run the tests through CTest (ctest -R python_module)")
    return value


@pytest.fixture(scope="session")
def feret_command():
    return environment("FERET_COMMAND")


def parse_dump(path):
    """Every frame of a plain dump as (timestep, box rows, flags, {column: values}), read with float()."""
    frames = []
    lines = pathlib.Path(path).read_text().splitlines()
    k = 0
    while k < len(lines):
        assert lines[k] == "ITEM: TIMESTEP"
        timestep = int(lines[k + 1])
        atoms = int(lines[k + 3])
        flags = tuple(lines[k + 4].split()[3:6])
        box = [[float(v) for v in lines[k + 5 + a].split()] for a in range(3)]
        names = lines[k + 8].split()[2:]
        rows = [line.split() for line in lines[k + 9:k + 9 + atoms]]
        columns = {name: np.array([float(r[j]) for r in rows]) for j, name in enumerate(names)}
        frames.append((timestep, box, flags, columns, k + 10))
        k += 9 + atoms
    return frames


def run_command(feret_command, args, tmp_path):
    """Runs `feret MODE INPUT OPTIONS...` (args) and reads its table, its columns found by name.

    Returns {timestep: {"id", "lower", "upper", "volume", "boundary", "profile"}}, rows in ID order.
    """
    out = tmp_path / "table.tsv"
    mode, path, *options = args
    run = subprocess.run([feret_command, mode, path, *map(str, options), "-o", out], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    text = out.read_text().splitlines()
    header = text[0].split("\t")
    at = {name: k for k, name in enumerate(header)}
    profile = [at[f"p{k}"] for k in range(len(header)) if f"p{k}" in at]
    rows = np.array([[float(v) for v in line.split("\t")] for line in text[1:]])
    tables = {}
    for timestep in np.unique(rows[:, at["timestep"]]):
        r = rows[rows[:, at["timestep"]] == timestep]
        tables[int(timestep)] = {name: r[:, at[name]] for name in ("id", "lower", "upper", "volume", "boundary")}
        tables[int(timestep)]["profile"] = r[:, profile]
    return tables


def write_dump(path, frames):
    """Writes frames of (timestep, box, flags, {column: values}) as a dump, every value in its shortest repr."""
    with open(path, "w") as f:
        for timestep, box, flags, columns in frames:
            n = len(next(iter(columns.values())))
            f.write(f"ITEM: TIMESTEP\n{timestep}\nITEM: NUMBER OF ATOMS\n{n}\n")
            f.write("ITEM: BOX BOUNDS " + " ".join(flags) + "\n")
            for lo, hi in box:
                f.write(f"{lo!r} {hi!r}\n")
            f.write("ITEM: ATOMS " + " ".join(columns) + "\n")
            for r in range(n):
                f.write(" ".join(repr(float(v[r])) if k != "id" else str(int(v[r])) for k, v in columns.items()))
                f.write("\n")


def same_bits(a, b):
    """Whether two float64 arrays hold the same doubles, bit for bit (so -0.0 differs from 0.0)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))

"""write_dump: the command's dump format from a notebook, read back bit for bit, plain or gzip, frame after frame."""

import gzip
import subprocess

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, same_bits


def measured(frame, slices):
    c = frame.columns
    t = feret.Tessellation(np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], ids=c["id"], box=frame.box,
                           periodic=frame.periodic)
    return t.measure(np.column_stack([c["vx"], c["vy"], c["vz"]]), slices=slices)


@pytest.mark.parametrize("name", ["cells.dump", "cells.dump.gz"])
def test_same_bytes_as_the_command(feret_command, tmp_path, name):
    # Every frame appended in turn gives the bytes of `feret --format dump`.
    dump = EXAMPLES / "periodic.dump"
    run = subprocess.run([feret_command, "profile", "--slices", "3", "--orientation", "vx,vy,vz", "-o",
                          tmp_path / "command.dump", dump], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    path = tmp_path / name
    for k, frame in enumerate(feret.read_dump(dump)):
        m = measured(frame, 3)
        feret.write_dump(path, frame, append=k > 0, lower=m.lower, upper=m.upper, volume=m.volume,
                         boundary=m.boundary, profile=m.profile)
    data = path.read_bytes()
    assert data[:2] == b"\x1f\x8b" if name.endswith(".gz") else data[:5] == b"ITEM:"
    text = gzip.decompress(data) if name.endswith(".gz") else data
    assert text == (tmp_path / "command.dump").read_bytes()

    # Read back, every value is the one written.
    frames = list(feret.read_dump(path))
    assert [f.timestep for f in frames] == [5000, 10000, 15000, 20000]
    for back, frame in zip(frames, feret.read_dump(dump)):
        m = measured(frame, 3)
        order = np.argsort(frame.columns["id"])
        assert back.box_flags == frame.box_flags and same_bits(back.box, frame.box)
        for column, values in frame.columns.items():
            assert same_bits(back.columns[column], values[order]), column
        assert same_bits(back.columns["lower"], m.lower[order])
        assert same_bits(back.columns["boundary"], m.boundary[order].astype(float))
        assert same_bits(np.column_stack([back.columns[f"p{k}"] for k in range(4)]), m.profile[order])


def test_a_new_call_replaces_the_file_unless_asked_to_append(tmp_path):
    path = tmp_path / "one.dump"
    frame = next(iter(feret.read_dump(EXAMPLES / "periodic.dump", columns=["id", "x", "y", "z"])))
    widths = np.arange(frame.atoms) * 0.5
    feret.write_dump(path, frame, width=widths)
    feret.write_dump(path, frame, width=widths)
    feret.write_dump(path, frame, append=True, width=widths, pair=np.ones((frame.atoms, 2), dtype=np.int32))
    frames = list(feret.read_dump(path))
    assert len(frames) == 2
    assert list(frames[0].columns) == ["id", "x", "y", "z", "width"]
    assert list(frames[1].columns) == ["id", "x", "y", "z", "width", "pair0", "pair1"]
    # Rows in ascending ID order, the values with them.
    order = np.argsort(frame.columns["id"])
    assert np.array_equal(frames[0].columns["id"], np.arange(1, frame.atoms + 1))
    assert same_bits(frames[0].columns["width"], widths[order])


@pytest.mark.parametrize("columns, message", [
    pytest.param({"x": np.zeros(400)}, "x: the frame has a column of that name already", id="a frame's column"),
    pytest.param({"lower": np.zeros(3)}, r"lower: expected shape \(400,\), got \(3,\)", id="wrong length"),
    pytest.param({"lower": np.full(400, np.nan)}, "lower: row 0: not a finite number", id="nan"),
    pytest.param({"a b": np.zeros(400)}, "is not a column name a dump can hold", id="a space in a name"),
    pytest.param({"tag": np.array(["a"] * 400)}, "tag: expected real numbers", id="strings"),
])
def test_columns_a_dump_cannot_hold_are_refused(tmp_path, columns, message):
    frame = next(iter(feret.read_dump(EXAMPLES / "periodic.dump")))
    path = tmp_path / "refused.dump"
    with pytest.raises(ValueError, match=message):
        feret.write_dump(path, frame, **columns)
    assert not path.exists()


@pytest.mark.parametrize("dump", ["poured5k.dump", "periodic.dump"])
def test_write_vtk_writes_the_commands_bytes(feret_command, tmp_path, dump):
    """write_vtk of a frame's measurements is the file feret profile -o NAME.vtp writes for it."""
    run = subprocess.run([feret_command, "profile", "--slices", "4", "--orientation", "vx,vy,vz", "--frames", "first",
                          "-o", tmp_path / "command.vtp", EXAMPLES / dump], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    frame = next(iter(feret.read_dump(EXAMPLES / dump)))
    c = frame.columns
    t = feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=frame.box,
                           periodic=frame.periodic)
    m = t.measure(np.column_stack([c["vx"], c["vy"], c["vz"]]), slices=4)
    feret.write_vtk(tmp_path / "module.vtp", frame, lower=m.lower, upper=m.upper, volume=m.volume,
                    boundary=m.boundary, profile=m.profile)
    assert (tmp_path / "module.vtp").read_bytes() == (tmp_path / "command.vtp").read_bytes()


def test_write_vtk_refuses_what_it_cannot_write(tmp_path):
    frame = next(iter(feret.read_dump(EXAMPLES / "periodic.dump")))
    with pytest.raises(ValueError, match="^volume"):
        feret.write_vtk(tmp_path / "x.vtp", frame, volume=np.zeros(3))
    with pytest.raises(ValueError, match="^columns: id is written from the frame's own column"):
        feret.write_vtk(tmp_path / "x.vtp", frame, id=np.zeros(frame.atoms))
    assert not (tmp_path / "x.vtp").exists()

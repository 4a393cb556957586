"""Tilted (triclinic) boxes: Frame.tilt and the box's own bounds, Tessellation(tilt=...) with the command's bits,
write_dump of a tilted frame; a clip region along some axes only; the general box header."""

import subprocess

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, same_bits


def test_a_shear_runs_frames_and_their_cells(feret_command, tmp_path):
    frames = list(feret.read_dump(EXAMPLES / "shear_walls.dump"))
    assert [f.timestep for f in frames] == [0, 4000, 8000, 12000, 16000]
    # The tilt grows by 2 mm a frame, flipping past half the period.
    assert [f.tilt[0] for f in frames] == pytest.approx([0, 0.002, 0.004, -0.004, -0.002], abs=1e-15)
    for f in frames:
        assert f.tilt.shape == (3,) and f.tilt[1] == 0 and f.tilt[2] == 0
        # The box's own bounds, not the bounding box the header writes.
        assert same_bits(f.box, np.array([[0, 0.01], [0, 0.01], [0, 0.01]]))
    table = subprocess.run([feret_command, "cells", "--columns", "volume,neighbours,boundary",
                            EXAMPLES / "shear_walls.dump"], check=True, capture_output=True, text=True).stdout
    rows = [line.split("\t") for line in table.splitlines()[1:]]
    for f in frames:
        c = f.columns
        t = feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=f.box,
                               periodic=f.periodic, tilt=f.tilt)
        if f.tilt[0] != 0:
            assert "tilted by xy" in repr(t)
        cells = t.cells(["volume", "neighbours", "boundary"])
        order = np.argsort(c["id"])
        mine = [r for r in rows if r[0] == str(f.timestep)]
        assert same_bits(cells["volume"][order], np.array([float(r[2]) for r in mine]))
        assert (cells["neighbours"][order] == np.array([float(r[3]) for r in mine])).all()
        assert (cells["boundary"][order] == np.array([r[4] == "1" for r in mine])).all()
        assert cells["volume"].sum() == pytest.approx(1e-6, rel=1e-12)


def test_write_dump_keeps_the_tilted_header(tmp_path):
    frames = list(feret.read_dump(EXAMPLES / "shear.dump"))
    out = tmp_path / "back.dump"
    for k, f in enumerate(frames):
        feret.write_dump(out, f, append=k > 0)
    text = out.read_text().splitlines()
    assert text[4] == "ITEM: BOX BOUNDS xy xz yz pp pp pp"
    assert [float(v) for v in text[5].split()] == [0, 0.01, 0]
    for f, g in zip(frames, feret.read_dump(out)):
        assert same_bits(f.box, g.box) and same_bits(f.tilt, g.tilt)
        for name in f.columns:
            assert same_bits(f.columns[name], g.columns[name])


def test_a_tilt_is_three_numbers():
    with pytest.raises(ValueError, match="tilt: expected the three tilt factors"):
        feret.Tessellation([[1, 1, 1]], 0.1, box=[[0, 4], [0, 4], [0, 4]], periodic=(True, True, True), tilt=[1, 0])
    with pytest.raises(ValueError, match="tilt factor xz nan is not a finite number"):
        feret.Tessellation([[1, 1, 1]], 0.1, box=[[0, 4], [0, 4], [0, 4]], periodic=(True, True, True),
                           tilt=[1, np.nan, 0])


def test_a_clip_region_along_z_of_a_partly_periodic_box(feret_command):
    # (None, None, (z0, z1)): the command's --clip-z, the same bits.
    frame = list(feret.read_dump(EXAMPLES / "periodic.dump"))[-1]
    c = frame.columns
    centres = np.column_stack([c["x"], c["y"], c["z"]])
    t = feret.Tessellation(c["id"], centres, c["radius"], box=frame.box, periodic=frame.periodic,
                           clip=[None, None, (0.004, 0.012)])
    table = subprocess.run([feret_command, "cells", "--columns", "volume,boundary", "--frames", "last", "--clip-z",
                            "0.004", "0.012", EXAMPLES / "periodic.dump"], check=True, capture_output=True,
                           text=True).stdout
    rows = [line.split("\t") for line in table.splitlines()[1:]]
    cells = t.cells(["volume", "boundary"])
    order = np.argsort(c["id"])
    assert same_bits(cells["volume"][order], np.array([float(r[2]) for r in rows]))
    assert (cells["boundary"][order] == np.array([r[3] == "1" for r in rows])).all()
    with pytest.raises(ValueError, match="the box is periodic along x; a clip region may cut only the axes"):
        feret.Tessellation(c["id"], centres, c["radius"], box=frame.box, periodic=frame.periodic,
                           clip=[(0, 0.01), None, None])


def test_a_general_box_header_and_a_clip_across_x_of_a_tilted_box(feret_command, tmp_path):
    # A walled box tilted by xy 1 written with its edge vectors ('abc origin'):
    # the frame of its tilted header; clipped across x, the command's bits.
    head = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS "
    atoms = "ITEM: ATOMS id x y z radius\n1 1 1 1 0.1\n2 2.5 2 2.6 0.1\n3 3 3 3 0.2\n"
    (tmp_path / "general.dump").write_text(head + "abc origin ff ff ff\n4 0 0 0\n1 4 0 0\n0 0 4 0\n" + atoms)
    (tmp_path / "tilted.dump").write_text(head + "xy xz yz ff ff ff\n0 5 1\n0 4 0\n0 4 0\n" + atoms)
    (g,) = feret.read_dump(tmp_path / "general.dump")
    (f,) = feret.read_dump(tmp_path / "tilted.dump")
    assert same_bits(g.box, f.box) and same_bits(g.tilt, f.tilt) and list(g.periodic) == list(f.periodic)
    c = g.columns
    t = feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=g.box,
                           periodic=g.periodic, tilt=g.tilt, clip=[(1, 2.5), None, None])
    table = subprocess.run([feret_command, "cells", "--columns", "volume", "--clip-x", "1", "2.5",
                            tmp_path / "general.dump"], check=True, capture_output=True, text=True).stdout
    volumes = t.cells(["volume"])["volume"]
    assert same_bits(volumes, np.array([float(r.split("\t")[2]) for r in table.splitlines()[1:]]))
    # The slab 1 <= x <= 2.5 between the faces x = y / 4 and x = 4 + y / 4.
    assert volumes.sum() == pytest.approx(1.5 * 4 * 4, rel=1e-12)

"""read_frames: every format the command reads gives the Frame of a dump with the same numbers,
checked against each format's own reader (python3-gsd, python3-ase)."""

import numpy as np
import pytest

import feret
from conftest import same_bits

gsd_hoomd = pytest.importorskip("gsd.hoomd")
ase_io = pytest.importorskip("ase.io")


def test_gsd_frames_as_the_gsd_module_reads_them(tmp_path):
    from ase import Atoms  # noqa: F401  (both peers present, as in the suite)
    rng = np.random.default_rng(3)
    path = tmp_path / "run.gsd"
    f = gsd_hoomd.open(str(path), "wb")
    for step in (0, 100, 250):
        s = gsd_hoomd.Snapshot()
        s.particles.N = 20
        s.particles.position = rng.uniform(-2, 2, (20, 3)).astype(np.float32)
        s.particles.orientation = rng.normal(size=(20, 4)).astype(np.float32)
        s.particles.typeid = rng.integers(0, 2, 20).astype(np.uint32)
        s.particles.types = ["A", "B"]
        if step == 0:  # later frames take the diameters of frame 0
            s.particles.diameter = rng.uniform(0.1, 0.3, 20).astype(np.float32)
        s.configuration.box = [4, 4.5, 5, 0, 0, 0]
        s.configuration.step = step
        f.append(s)
    f.close()
    theirs = gsd_hoomd.open(str(path), "rb")
    ours = list(feret.read_frames(path))
    assert [frame.timestep for frame in ours] == [0, 100, 250]
    for frame, snap in zip(ours, theirs):
        assert frame.periodic == (True, True, True)
        assert same_bits(frame.box, np.array([[-2, 2], [-2.25, 2.25], [-2.5, 2.5]]))
        c = frame.columns
        assert list(c) == ["id", "type", "x", "y", "z", "diameter", "quatw", "quati", "quatj", "quatk"]
        assert same_bits(c["id"], np.arange(1, 21))
        assert same_bits(np.stack([c["x"], c["y"], c["z"]], 1), snap.particles.position.astype(np.float64))
        assert same_bits(c["diameter"], snap.particles.diameter.astype(np.float64))
        assert same_bits(np.stack([c[k] for k in ("quatw", "quati", "quatj", "quatk")], 1),
                         snap.particles.orientation.astype(np.float64))
        assert same_bits(c["type"], snap.particles.typeid.astype(np.float64))


def test_xyz_frames_as_ase_reads_them(tmp_path):
    from ase import Atoms
    rng = np.random.default_rng(4)
    images = []
    for k in range(3):
        a = Atoms("H10", positions=rng.uniform(0, 3, (10, 3)), cell=[3, 3, 3.5], pbc=[True, False, True])
        a.set_array("radius", rng.uniform(0.1, 0.2, 10))
        a.info["Timestep"] = 10 * k
        images.append(a)
    path = tmp_path / "run.extxyz"
    ase_io.write(str(path), images, format="extxyz")
    theirs = ase_io.read(str(path), index=":")
    ours = list(feret.read_frames(path, columns=["id", "x", "y", "z", "radius"]))
    assert [frame.timestep for frame in ours] == [0, 10, 20]
    for frame, atoms in zip(ours, theirs):
        assert frame.box_flags == ("pp", "ff", "pp")
        assert same_bits(frame.box, np.array([[0, 3], [0, 3], [0, 3.5]]))
        c = frame.columns
        assert same_bits(np.stack([c["x"], c["y"], c["z"]], 1), atoms.positions)
        assert same_bits(c["radius"], atoms.arrays["radius"])


def test_read_frames_reads_dumps_too_and_names_faults(tmp_path):
    dump = tmp_path / "a.dump"
    dump.write_text("ITEM: TIMESTEP\n3\nITEM: NUMBER OF ATOMS\n1\nITEM: BOX BOUNDS pp pp pp\n0 1\n0 1\n0 1\n"
                    "ITEM: ATOMS id x y z radius\n1 0.5 0.5 0.5 0.1\n")
    assert [f.timestep for f in feret.read_frames(dump)] == [3]
    bad = tmp_path / "nopos.xyz"
    bad.write_text("1\nProperties=species:S:1:radius:R:1\nH 0.5\n")
    with pytest.raises(ValueError, match=r"nopos.xyz: line 2: Properties= has no positions"):
        list(feret.read_frames(bad))
    other = tmp_path / "notes.txt"
    other.write_text("hello\n")
    with pytest.raises(OSError, match="not a format feret reads"):
        feret.read_frames(other)


def test_read_frames_merges_files_of_any_format_by_timestep(tmp_path):
    from ase import Atoms
    from conftest import EXAMPLES
    dump = EXAMPLES / "periodic.dump"
    frames = list(feret.read_frames(dump))
    # Frame 5000 as extended XYZ, 15000 as a data file, the others as a dump of their own.
    first = frames[0]
    c = first.columns
    a = Atoms("H%d" % first.atoms, positions=np.stack([c["x"], c["y"], c["z"]], 1),
              cell=first.box[:, 1] - first.box[:, 0], pbc=True)
    a.set_array("radius", c["radius"])
    a.info["Timestep"] = 5000
    ase_io.write(str(tmp_path / "a.xyz"), [a], format="extxyz")
    third = frames[2]
    t = third.columns
    feret.write_lammps(tmp_path / "c.data", third, volume=np.zeros(third.atoms))
    rest = tmp_path / "rest.dump"
    feret.write_dump(rest, frames[1], **{})
    feret.write_dump(rest, frames[3], append=True, **{})
    merged = list(feret.read_frames([tmp_path / "c.data", rest, tmp_path / "a.xyz"]))
    assert [f.timestep for f in merged] == [5000, 10000, 15000, 20000]
    assert np.allclose(merged[0].columns["x"], c["x"], rtol=0, atol=1e-8)  # ASE writes %.8f
    order = np.argsort(t["id"])
    assert same_bits(merged[2].columns["z"], t["z"][order])
    assert same_bits(merged[3].columns["vx"], frames[3].columns["vx"][np.argsort(frames[3].columns["id"])])
    with pytest.raises(ValueError, match=r"rest.dump: line 2: timestep 10000 is also in .*rest.dump"):
        list(feret.read_frames([rest, rest]))
    with pytest.raises(ValueError, match=r"c.data: line 1: timestep 15000 is also in .*c.data \(line 1\)"):
        list(feret.read_frames([tmp_path / "c.data", tmp_path / "a.xyz", tmp_path / "c.data"]))


def test_write_lammps_writes_the_commands_data_file(tmp_path, feret_command):
    import subprocess
    from conftest import EXAMPLES
    dump = EXAMPLES / "periodic.dump"
    ours = tmp_path / "command.data"
    subprocess.run([feret_command, "cells", "--columns", "volume,neighbours,boundary", "--frames", "10000",
                    "-o", str(ours), str(dump)], check=True, capture_output=True)
    table = tmp_path / "cells.tsv"
    subprocess.run([feret_command, "cells", "--columns", "volume,neighbours,boundary", "--frames", "10000",
                    "-o", str(table), str(dump)], check=True, capture_output=True)
    rows = np.loadtxt(table, skiprows=1)
    frame = [f for f in feret.read_frames(dump) if f.timestep == 10000][0]
    # The table's rows go by ID; the frame's by line.
    by_id = {int(i): k for k, i in enumerate(rows[:, 1])}
    at = [by_id[int(i)] for i in frame.columns["id"]]
    path = tmp_path / "python.data"
    feret.write_lammps(path, frame, volume=rows[at, 2], neighbours=rows[at, 3], boundary=rows[at, 4])
    assert path.read_bytes() == ours.read_bytes()
    # The data file reads back as a frame of its own: the same atoms, diameters twice the radii.
    back = next(feret.read_frames(path))
    by_line = np.argsort(frame.columns["id"])
    assert back.timestep == 10000
    assert same_bits(back.columns["id"], frame.columns["id"][by_line])
    assert same_bits(back.columns["diameter"], 2 * frame.columns["radius"][by_line])
    assert same_bits(back.columns["x"], frame.columns["x"][by_line])
    with pytest.raises(ValueError, match="not a finite number"):
        feret.write_lammps(tmp_path / "nan.data", frame, volume=np.full(frame.atoms, np.nan))


def test_write_lammps_of_every_frame_writes_the_commands_files(tmp_path, feret_command):
    import subprocess
    from conftest import EXAMPLES
    dump = EXAMPLES / "periodic.dump"
    subprocess.run([feret_command, "cells", "--columns", "volume,faces", "-o", str(tmp_path / "cmd.*.data"), str(dump)],
                   check=True, capture_output=True)
    subprocess.run([feret_command, "cells", "--columns", "volume,faces", "-o", str(tmp_path / "cells.tsv"), str(dump)],
                   check=True, capture_output=True)
    rows = np.loadtxt(tmp_path / "cells.tsv", skiprows=1)
    steps = []
    for frame in feret.read_frames(dump):
        mine = rows[rows[:, 0] == frame.timestep]
        by_id = {int(i): k for k, i in enumerate(mine[:, 1])}
        at = [by_id[int(i)] for i in frame.columns["id"]]
        feret.write_lammps(tmp_path / "py.*.data", frame, volume=mine[at, 2], faces=mine[at, 3])
        steps.append(frame.timestep)
    assert steps == [5000, 10000, 15000, 20000]
    for t in steps:
        assert (tmp_path / ("py.%d.data" % t)).read_bytes() == (tmp_path / ("cmd.%d.data" % t)).read_bytes()
    with pytest.raises(ValueError, match="not in a directory"):
        feret.write_lammps(tmp_path / "*" / "x.data", frame, volume=mine[at, 2])


def command_rows(feret_command, args, output, frame, tmp_path):
    """Runs the command with `args` into `output` and into a table: the table's rows in `frame`'s row order."""
    import subprocess
    subprocess.run([feret_command] + args + ["-o", str(tmp_path / output)], check=True, capture_output=True)
    subprocess.run([feret_command] + args + ["-o", str(tmp_path / "cells.tsv")], check=True, capture_output=True)
    rows = np.loadtxt(tmp_path / "cells.tsv", skiprows=1)
    by_id = {int(i): k for k, i in enumerate(rows[:, 1])}
    return rows[[by_id[int(i)] for i in frame.columns["id"]]]


def test_write_lammps_keeps_a_tilted_box(tmp_path, feret_command):
    from conftest import EXAMPLES
    dump = EXAMPLES / "shear.dump"
    frame = list(feret.read_frames(dump))[-1]
    assert frame.tilt[0] != 0
    rows = command_rows(feret_command, ["cells", "--columns", "volume", "--frames", "last", str(dump)], "cmd.data",
                        frame, tmp_path)
    feret.write_lammps(tmp_path / "py.data", frame, volume=rows[:, 2])
    text = (tmp_path / "py.data").read_bytes()
    assert text == (tmp_path / "cmd.data").read_bytes() and b" xy xz yz\n" in text
    back = next(feret.read_frames(tmp_path / "py.data"))
    assert same_bits(back.tilt, frame.tilt) and same_bits(back.box, frame.box)


def test_write_hdf5_writes_the_commands_table(tmp_path, feret_command):
    from conftest import EXAMPLES
    dump = EXAMPLES / "periodic.dump"
    frame = [f for f in feret.read_frames(dump) if f.timestep == 15000][0]
    rows = command_rows(feret_command, ["cells", "--columns", "volume,area,phi,boundary", "--frames", "15000", str(dump)],
                        "command.h5", frame, tmp_path)
    path = tmp_path / "python.h5"
    feret.write_hdf5(path, frame, volume=rows[:, 2], area=rows[:, 3], phi=rows[:, 4], boundary=rows[:, 5].astype(bool))
    assert path.read_bytes() == (tmp_path / "command.h5").read_bytes()
    with pytest.raises(ValueError, match="volume"):
        feret.write_hdf5(path, frame, volume=np.zeros(3))


def test_vtk_frame_with_its_box_file(tmp_path):
    # LIGGGHTS' dump custom/vtk, ASCII, and the box file it writes beside it.
    (tmp_path / "dump20.vtk").write_text(
        "# vtk DataFile Version 5.1\nGenerated by LIGGGHTS\nASCII\nDATASET POLYDATA\nPOINTS 2 float\n"
        "0.25 0.5 0.5 0.75 0.5 0.5 \n\nVERTICES 3 2\nOFFSETS vtktypeint64\n0 1 2 \nCONNECTIVITY vtktypeint64\n0 1 \n"
        "POINT_DATA 2\nFIELD FieldData 3\nid 1 2 int\n7 3 \nv 3 2 double\n1 2 3 4 5 6 \n\nradius 1 2 double\n0.1 0.2 \n")
    (tmp_path / "dumpboundingBox_20.vtk").write_text(
        "# vtk DataFile Version 5.1\nGenerated by LIGGGHTS\nASCII\nDATASET RECTILINEAR_GRID\nDIMENSIONS 2 2 2\n"
        "X_COORDINATES 2 double\n0 1 \nY_COORDINATES 2 double\n0 1 \nZ_COORDINATES 2 double\n0 2 \n")
    frame = next(feret.read_frames(tmp_path / "dump20.vtk"))
    assert frame.timestep == 20 and frame.atoms == 2
    assert frame.box_flags == ("ff", "ff", "ff") and same_bits(frame.box, np.array([[0, 1], [0, 1], [0, 2]]))
    assert list(frame.columns) == ["id", "x", "y", "z", "vx", "vy", "vz", "radius"]
    assert same_bits(frame.columns["id"], np.array([7, 3])) and same_bits(frame.columns["vy"], np.array([2, 5]))

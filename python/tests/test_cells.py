"""Tessellation.cells and Tessellation.neighbours: the bits of feret cells and feret neighbours, and their faults."""

import subprocess

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, same_bits

ALL_COLUMNS = ["volume", "area", "faces", "neighbours", "phi", "index", "centroid", "mean_width", "min_width",
               "max_width", "minkowski", "beta", "boundary",
               # the solid in the cell and the particle's own values
               "solid", "phi_solid", "x", "y", "z", "radius"]


def command_table(feret_command, args, tmp_path):
    """The table feret writes for `args`: its header and its rows as strings."""
    out = tmp_path / "table.tsv"
    run = subprocess.run([feret_command, *map(str, args), "-o", out], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = out.read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


def tessellation_of(frame):
    c = frame.columns
    return feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=frame.box,
                              periodic=frame.periodic)


@pytest.mark.parametrize("dump", ["poured5k.dump", "periodic.dump"])
def test_cells_give_the_commands_bits(feret_command, tmp_path, dump):
    frame = next(iter(feret.read_dump(EXAMPLES / dump)))
    header, rows = command_table(feret_command, ["cells", "--frames", "first", "--columns", ",".join(ALL_COLUMNS),
                                                 EXAMPLES / dump], tmp_path)
    got = tessellation_of(frame).cells(ALL_COLUMNS)
    assert list(got) == header[2:]
    order = np.argsort(frame.columns["id"])
    for k, name in enumerate(header[2:]):
        want = np.array([float(r[2 + k]) for r in rows])
        column = got[name][order]
        if name == "boundary":
            assert column.dtype == bool and np.array_equal(column, want == 1)
        elif name in ("faces", "neighbours") or name.startswith("n"):
            assert column.dtype == np.int64 and np.array_equal(column, want)
        else:
            assert same_bits(column, want), name


MINKOWSKI_COLUMNS = ["q", "w", "w000", "w100", "w200", "w300", "w010", "w110", "w210", "w310", "w020", "w120", "w220",
                     "w320", "w102", "w202", "w020_eig", "w120_eig", "w220_eig", "w320_eig", "w102_eig", "w202_eig"]


@pytest.mark.parametrize("dump, l", [("poured5k.dump", None), ("periodic.dump", [8, 2, 5, 12])])
def test_minkowski_columns_give_the_commands_bits(feret_command, tmp_path, dump, l):
    frame = next(iter(feret.read_dump(EXAMPLES / dump)))
    args = ["cells", "--frames", "first", "--columns", ",".join(MINKOWSKI_COLUMNS)]
    if l:
        args += ["--l", ",".join(map(str, l))]
    header, rows = command_table(feret_command, args + [EXAMPLES / dump], tmp_path)
    got = tessellation_of(frame).cells(MINKOWSKI_COLUMNS, l=l if l is None else np.array(l))  # numpy's integers too
    assert list(got) == header[2:]
    assert header[2:4] == ["q" + str(d) for d in (l or [4, 6])][:2]
    order = np.argsort(frame.columns["id"])
    for k, name in enumerate(header[2:]):
        assert got[name].dtype == np.float64
        assert same_bits(got[name][order], np.array([float(r[2 + k]) for r in rows])), name


@pytest.mark.parametrize("columns, l, message", [
    (["q"], [0], "l: 0 is not a degree from 1 to 12"),
    (["w"], [13], "l: 13 is not a degree from 1 to 12"),
    (["q"], [2 ** 70], "l: 1180591620717411303424 is not a degree"),
    (["q", "w"], [4, 4], "l: 4 is given twice"),
    (["q"], [], "l: needs at least one degree l"),
    (["q"], [4.0], "l: expected integers"),
    (["q"], [True], "l: expected integers"),
    (["q"], "4", "l: expected a sequence of degrees"),
    (["volume", "w020"], [4], "l: applies to the columns q and w only"),
])
def test_wrong_degrees_are_refused(columns, l, message):
    t = feret.Tessellation([1], [[0.5, 0.5, 0.5]], [0.1], box=[[0, 1], [0, 1], [0, 1]])
    with pytest.raises(ValueError, match="^" + message):
        t.cells(columns, l=l)


def test_neighbours_give_the_commands_bits(feret_command, tmp_path):
    frame = next(iter(feret.read_dump(EXAMPLES / "periodic.dump")))
    header, rows = command_table(feret_command, ["neighbours", "--frames", "first", "--columns",
                                                 "area,distance,normal,gap,image", EXAMPLES / "periodic.dump"], tmp_path)
    assert header == ["timestep", "id", "neighbour", "area", "distance", "nx", "ny", "nz", "gap", "ix", "iy", "iz"]
    got = tessellation_of(frame).neighbours()
    assert np.array_equal(got["id"], [int(r[1]) for r in rows])
    assert np.array_equal(got["neighbour"], [int(r[2]) for r in rows])
    assert same_bits(got["area"], np.array([float(r[3]) for r in rows]))
    assert same_bits(got["distance"], np.array([float(r[4]) for r in rows]))
    assert same_bits(got["normal"], np.array([[float(v) for v in r[5:8]] for r in rows]))
    assert same_bits(got["gap"], np.array([float(r[8]) for r in rows]))
    assert got["image"].dtype == np.int64 and np.array_equal(got["image"], [[int(v) for v in r[9:12]] for r in rows])
    # Each face's image seen from the other side is the opposite shift.
    seen = {(i, j, tuple(s)) for i, j, s in zip(got["id"], got["neighbour"], got["image"])}
    assert all((j, i, tuple(-np.array(s))) in seen for i, j, s in seen)
    assert np.any(got["image"] != 0)


def test_default_columns_are_the_commands():
    frame = next(iter(feret.read_dump(EXAMPLES / "poured5k.dump")))
    assert list(tessellation_of(frame).cells()) == ["volume", "area", "faces", "neighbours", "phi", "boundary"]


@pytest.mark.parametrize("columns, message", [
    (["volume", "colour"], "columns: 'colour' is not a column; the columns are volume, area"),
    (["lower"], "columns: 'lower' needs a direction"),
    (["area", "area"], "columns: 'area' is given twice"),
    ("volume", "columns: expected a sequence of column names"),
    ([3], "columns: expected column names"),
])
def test_wrong_columns_are_refused(columns, message):
    t = feret.Tessellation([1], [[0.5, 0.5, 0.5]], [0.1], box=[[0, 1], [0, 1], [0, 1]])
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        t.cells(columns)


def test_the_commands_network_dump_reads_back_and_writes_its_own_bytes(feret_command, tmp_path):
    # feret neighbours --format dump writes a dump local: read_dump gives its
    # entries as the network, and write_dump writes the same bytes back.
    out = tmp_path / "network.dump"
    run = subprocess.run([feret_command, "neighbours", "--columns", "area,normal", "-o", out,
                          EXAMPLES / "periodic.dump"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    frames = list(feret.read_dump(out))
    assert [f.timestep for f in frames] == [5000, 10000, 15000, 20000] and all(f.local for f in frames)
    first = frames[0]
    assert list(first.columns) == ["id", "neighbour", "area", "nx", "ny", "nz"]
    assert "entries=" in repr(first)
    got = tessellation_of(next(iter(feret.read_dump(EXAMPLES / "periodic.dump")))).neighbours()
    assert first.atoms == len(got["id"])
    assert np.array_equal(first.columns["id"], got["id"]) and np.array_equal(first.columns["neighbour"], got["neighbour"])
    assert same_bits(first.columns["area"], got["area"]) and same_bits(first.columns["nx"], got["normal"][:, 0])
    again = tmp_path / "again.dump"
    for k, frame in enumerate(frames):
        feret.write_dump(again, frame, append=k > 0)
    assert again.read_bytes() == out.read_bytes()
    assert not next(iter(feret.read_dump(EXAMPLES / "periodic.dump"))).local


def test_thresholds_give_the_commands_bits_and_keep_the_network_mutual(feret_command, tmp_path):
    frame = next(iter(feret.read_dump(EXAMPLES / "periodic.dump")))
    t = tessellation_of(frame)
    given = {"face_area_min": 2e-7, "face_area_min_fraction": 0.02, "edge_length_min": 1e-4}
    flags = ["--face-area-min", "2e-7", "--face-area-min-fraction", "0.02", "--edge-length-min", "1e-4"]
    header, rows = command_table(feret_command, ["cells", "--frames", "first", "--columns", "faces,neighbours,index",
                                                 *flags, EXAMPLES / "periodic.dump"], tmp_path)
    got = t.cells(["faces", "neighbours", "index"], **given)
    order = np.argsort(frame.columns["id"])
    for k, name in enumerate(header[2:]):
        assert np.array_equal(got[name][order], [int(r[2 + k]) for r in rows]), name
    everything = t.cells(["faces", "neighbours"])
    assert np.all(got["faces"] <= everything["faces"]) and np.any(got["faces"] < everything["faces"])
    net = t.neighbours(**given)
    _, rows = command_table(feret_command, ["neighbours", "--frames", "first", *flags, EXAMPLES / "periodic.dump"],
                            tmp_path)
    assert np.array_equal(net["neighbour"], [int(r[2]) for r in rows])
    # Mutual: every face left is left from both sides, and each cell's rows are its neighbours count.
    pairs = sorted(zip(net["id"], net["neighbour"], map(tuple, net["image"])))
    assert pairs == sorted((j, i, tuple(-np.array(s))) for i, j, s in pairs)
    counts = np.bincount(net["id"], minlength=int(frame.columns["id"].max()) + 1)
    assert np.array_equal(counts[frame.columns["id"].astype(int)], got["neighbours"])
    with pytest.raises(ValueError, match="^face_area_min: expected a finite number, not negative"):
        t.neighbours(face_area_min=-1)

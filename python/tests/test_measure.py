"""Tessellation: the command's numbers bit for bit, faults, threads and the GIL."""

import pathlib
import re
import sys
import threading
import time

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, run_command, same_bits, write_dump

CLIP = [0.003, 0.033, 0.003, 0.033, 0.002, 0.06]


def atoms_on_the_bounds(tmp_path):
    """A small dump, walls on every axis, with atoms exactly on the lower and upper bounds and IDs out of order."""
    rng = np.random.default_rng(3)
    n = 80
    box = [(0.0, 1.0), (-0.25, 2.0), (-1.0, 0.3)]
    lo = np.array([b[0] for b in box])
    hi = np.array([b[1] for b in box])
    centres = lo + rng.random((n, 3)) * (hi - lo)
    for r in range(12):
        centres[r, r % 3] = hi[r % 3] if r < 9 else lo[r % 3]
    columns = {"id": rng.permutation(n) + 10, "x": centres[:, 0], "y": centres[:, 1], "z": centres[:, 2],
               "radius": 0.05 + 0.05 * rng.random(n)}
    columns.update(zip(["vx", "vy", "vz"], rng.normal(size=(3, n))))
    path = tmp_path / "bounds.dump"
    write_dump(path, [(7, box, ("ff", "fm", "fs"), columns)])
    return path


@pytest.mark.parametrize("dump, mode, options, layout", [
    pytest.param("poured5k.dump", "extents", [], "held", id="extents"),
    pytest.param("poured5k.dump", "extents", ["--clip", *CLIP], "converted", id="extents, clipped"),
    pytest.param("poured5k.dump", "profile", [], "held", id="profile"),
    pytest.param("poured5k.dump", "profile", ["--slices", 7, "--clip", *CLIP], "held", id="profile, clipped"),
    pytest.param("periodic.dump", "profile", ["--slices", 20], "converted", id="periodic, 4 frames"),
    pytest.param(atoms_on_the_bounds, "extents", [], "held", id="atoms on the upper bounds"),
])
def test_same_numbers_as_the_command(feret_command, tmp_path, dump, mode, options, layout):
    path = dump(tmp_path) if callable(dump) else EXAMPLES / dump
    expected = run_command(feret_command, [mode, path, "--orientation", "vx,vy,vz", *options], tmp_path)
    clip = np.reshape(options[options.index("--clip") + 1:][:6], (3, 2)) if "--clip" in options else None
    slices = options[options.index("--slices") + 1] if "--slices" in options else 100
    frames = list(feret.read_dump(path))
    assert sorted(expected) == [f.timestep for f in frames]
    for frame in frames:
        # Rows in file order, as the command takes them (the last bits of a
        # cell depend on the order the particles go into the tessellation);
        # the command writes them in ID order.
        c = frame.columns
        ids = c["id"]
        centres = np.column_stack([c["x"], c["y"], c["z"]])
        directions = np.column_stack([c["vx"], c["vy"], c["vz"]])
        if layout == "converted":  # other dtypes and layouts than float64 in C order
            ids = ids.astype(np.int32)
            centres = np.asfortranarray(centres)
            directions = np.column_stack([directions, np.zeros(frame.atoms)])[:, :3]
            assert not directions.flags.c_contiguous
        t = feret.Tessellation(ids, centres, c["radius"], box=frame.box, periodic=frame.periodic, clip=clip)
        want = expected[frame.timestep]
        assert len(want["id"]) == frame.atoms
        at = np.searchsorted(want["id"], c["id"])
        assert same_bits(want["id"][at], c["id"])
        lower, upper = t.extents(directions)
        assert same_bits(lower, want["lower"][at])
        assert same_bits(upper, want["upper"][at])
        assert same_bits(t.volumes(), want["volume"][at])
        if mode == "profile":
            assert same_bits(t.profile(directions, slices=slices), want["profile"][at])


def tessellation(**change):
    """Three particles in the unit cube, with `change` to the arguments."""
    args = dict(ids=np.array([1, 2, 3]), centres=np.array([[0.2] * 3, [0.5] * 3, [0.8] * 3]),
                radii=np.full(3, 0.1), box=np.array([[0.0, 1.0]] * 3))
    args.update(change)
    return feret.Tessellation(args.pop("ids"), args.pop("centres"), args.pop("radii"), **args)


def centres_with(row, centre):
    c = np.array([[0.2] * 3, [0.5] * 3, [0.8] * 3])
    c[row] = centre
    return c


UP = np.array([[0.0, 0.0, 1.0]] * 3)
ABOVE_ONE = float(np.nextafter(1.0, 2.0))


def bad_dump(tmp_path):
    path = tmp_path / "bad.dump"
    text = (EXAMPLES / "periodic.dump").read_text().splitlines()
    text[11] = text[11].replace("0.000402028083917", "0.0004020x")
    path.write_text("\n".join(text) + "\n")
    return path


def fault(name, make, error, message):
    """A case of the table: `make(tmp_path)` raises `error`, whose text matches the regular expression `message`."""
    return pytest.param(make, error, message, id=name)


E = re.escape

FAULTS = [
    # The constructor refuses its arguments.
    fault("ID twice", lambda p: tessellation(ids=np.array([1, 2, 1])), ValueError,
          E("ids: row 2: ID 1 is given twice (first on row 0)")),
    fault("ID 0", lambda p: tessellation(ids=np.array([1, 0, 3])), ValueError,
          E("ids: row 1: ID 0 is not a positive integer within the range of int")),
    fault("ID beyond int", lambda p: tessellation(ids=np.array([1, 2, 2**31])), ValueError,
          E("ids: row 2: ID 2147483648 is not a positive integer within the range of int")),
    fault("ID not whole", lambda p: tessellation(ids=np.array([1.0, 2.5, 3.0])), ValueError,
          E("ids: row 1: ID 2.5 is not a positive integer within the range of int")),
    fault("ID beyond int64", lambda p: tessellation(ids=np.array([2**64 - 1, 2, 3], dtype=np.uint64)), ValueError,
          E("ids: row 0: ID 18446744073709551615 is not a positive integer within the range of int")),
    fault("IDs 2-d", lambda p: tessellation(ids=np.array([[1, 2, 3]])), ValueError,
          E("ids: expected a 1-dimensional array, got shape (1, 3)")),
    fault("IDs text", lambda p: tessellation(ids=np.array(["1", "2", "3"])), ValueError,
          E("ids: expected integers (or whole numbers as floats), got an array of dtype <U1")),
    fault("centre nan", lambda p: tessellation(centres=centres_with(1, [0.5, np.nan, 0.5])), ValueError,
          E("centres: row 1: the centre's y is not a finite number")),
    fault("centres shape", lambda p: tessellation(centres=np.zeros((3, 2))), ValueError,
          E("centres: expected shape (3, 3), got (3, 2)")),
    fault("centres complex", lambda p: tessellation(centres=np.zeros((3, 3), dtype=complex)), ValueError,
          E("centres: expected real numbers, got an array of dtype complex128")),
    # The container reaches just above the upper bound; the box as stated does not.
    fault("centre a double above the box", lambda p: tessellation(centres=centres_with(2, [0.5, 0.5, ABOVE_ONE])),
          ValueError,
          E("centres: row 2: the centre lies outside the box along z: z = 1.0000000000000002 is not in [0, 1]")),
    fault("centre below the box", lambda p: tessellation(centres=centres_with(0, [-1e-300, 0.5, 0.5])), ValueError,
          E("centres: row 0: the centre lies outside the box along x: x = -1e-300 is not in [0, 1]")),
    fault("negative radius", lambda p: tessellation(radii=np.array([0.1, 0.1, -0.5])), ValueError,
          E("radii: row 2: radius -0.5 is not a finite number >= 0")),
    fault("radii short", lambda p: tessellation(radii=np.full(2, 0.1)), ValueError,
          E("radii: expected shape (3,), got (2,)")),
    fault("flat box", lambda p: tessellation(box=np.array([[0, 1], [0, 1], [0, 0]])), ValueError,
          E("box: the z bounds 0 0 do not span a positive, finite length")),
    fault("box shape", lambda p: tessellation(box=np.zeros((2, 3))), ValueError,
          E("box: expected shape (3, 2), got (2, 3)")),
    fault("periodic short", lambda p: tessellation(periodic=(True, False)), ValueError,
          E("periodic: expected 3 bools (x, y, z)")),
    fault("clip beyond the box", lambda p: tessellation(clip=[[0, 1.5], [0, 1], [0, 1]]), ValueError,
          r"clip: the x bounds 0 1\.5 are not inside the box's 0 1\.0*\d+"),
    fault("clip, periodic", lambda p: tessellation(periodic=(False, False, True), clip=[[0, 1]] * 3), ValueError,
          E("clip: the box is periodic along z; a clip region needs a box with no periodic axis")),
    fault("threads 0", lambda p: tessellation(threads=0), ValueError,
          E("threads: must be a positive number of threads or None, is 0")),
    # Faults found when the cells are computed.
    fault("same centre", lambda p: tessellation(centres=centres_with(2, [0.2] * 3)).extents(UP), ValueError,
          r"centres: row 2: particles 1 and 3 share a centre, closer than the tessellation can tell apart \(\S+\); "
          r"their cells cannot be trusted \(the other on row 0\)"),
    fault("zero direction", lambda p: tessellation().profile(np.array([[0, 0, 1.0], [0, 0, 0], [1e-170, 0, 0]])),
          ValueError, E("directions: row 1: direction (0, 0, 0) has no unit vector (its squared length is zero, "
                        "subnormal or beyond the range of a double)")),
    fault("directions shape", lambda p: tessellation().extents(np.ones(3)), ValueError,
          E("directions: expected shape (3, 3), got (3,)")),
    fault("slices 0", lambda p: tessellation().profile(UP, slices=0), ValueError,
          E("slices: must be 1 to 1000000, is 0")),
    # Cell volumes beyond the range of a double cannot add up to the box's.
    fault("volume check", lambda p: tessellation(centres=np.array([[1e109] * 3, [5e109] * 3, [8e109] * 3]),
                                                 box=[[0, 1e110]] * 3).volumes(), ValueError,
          r"the cell volumes add up to -?nan where the region they tile holds inf; the tessellation cannot be trusted"),
    # Dumps.
    fault("no dump", lambda p: feret.read_dump(p / "missing.dump"), OSError,
          r".*/missing\.dump: cannot open: No such file or directory"),
    fault("dump value", lambda p: list(feret.read_dump(bad_dump(p))), ValueError,
          r".*/bad\.dump: line 12: .*0\.0004020x.*"),
    fault("dump column", lambda p: list(feret.read_dump(EXAMPLES / "periodic.dump", columns=["id", "mux"])), ValueError,
          r".*/periodic\.dump: line 9: 'ITEM: ATOMS' has no column 'mux'"),
    # Quaternions.
    fault("zero quaternion", lambda p: feret.directions_from_quaternions([[1, 0, 0, 0], [0, 0, 0, 0]], "z"), ValueError,
          E("q: row 1: quaternion (0, 0, 0, 0) has no unit length (its squared length is zero, subnormal or beyond "
            "the range of a double)")),
    fault("body axis", lambda p: feret.directions_from_quaternions([[1, 0, 0, 0]], "w"), ValueError,
          E("body_axis: expected 'x', 'y', 'z' or 0, 1, 2, got 'w'")),
    fault("quaternions shape", lambda p: feret.directions_from_quaternions(np.zeros((2, 3)), 0), ValueError,
          E("q: expected shape (n, 4), got (2, 3)")),
]


@pytest.mark.parametrize("make, error, message", FAULTS)
def test_faults(tmp_path, make, error, message):
    with pytest.raises(error) as raised:
        make(tmp_path)
    assert re.fullmatch(message, str(raised.value)), str(raised.value)


SLICES = 500  # long enough a computation (about 0.3 s) that a held GIL shows


@pytest.fixture(scope="module")
def poured():
    """The bundled pour on one thread, its directions, its profile and how long the profile took."""
    frame = next(iter(feret.read_dump(EXAMPLES / "poured5k.dump")))
    c = frame.columns
    t = feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=frame.box,
                           periodic=frame.periodic, threads=1)
    d = np.column_stack([c["vx"], c["vy"], c["vz"]])
    start = time.perf_counter()
    profile = t.profile(d, SLICES)
    return frame, t, d, profile, time.perf_counter() - start


def test_threads_do_not_change_the_numbers(poured):
    frame, one, d, profile, _ = poured
    c = frame.columns
    two = feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=frame.box,
                             periodic=frame.periodic, threads=2)
    assert same_bits(two.profile(d, SLICES), profile)
    assert all(same_bits(a, b) for a, b in zip(two.extents(d), one.extents(d)))


def test_two_threads_compute_at_once_with_the_gil_released(poured):
    _, t, d, profile, seconds = poured
    results, spans = [None, None], [None, None]

    def compute(k):
        start = time.perf_counter()
        results[k] = t.profile(d, SLICES)
        spans[k] = (start, time.perf_counter())

    ticks = []
    done = threading.Event()

    def tick():  # needs the GIL for every tick
        while not done.is_set():
            ticks.append(time.perf_counter())

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=compute, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    ticker.join()
    assert all(same_bits(r, profile) for r in results)
    # Both inside measure() at once, and the ticker not held up meanwhile:
    # with the GIL held, one call would wait for the other and the ticker
    # would stand still for a whole computation. The bound is measured
    # against the computations themselves, so a busy machine, which slows
    # them as much as the ticker, does not fail it.
    begin, end = max(s[0] for s in spans), min(s[1] for s in spans)
    shortest = min(s[1] - s[0] for s in spans)
    assert end - begin > shortest / 2, f"the computations overlapped {end - begin:.3f} s of {shortest:.3f} s"
    during = [x for x in ticks if begin <= x <= end]
    longest = max(np.diff([begin, *during, end]))
    assert longest < shortest * 0.8, f"the ticker stood still {longest:.3f} s of a {shortest:.3f} s computation"


def test_arrays_are_held_without_copies():
    ids = np.array([1, 2, 3], dtype=np.int64)
    centres = np.array([[0.2] * 3, [0.5] * 3, [0.8] * 3])
    radii = np.full(3, 0.1)
    before = [sys.getrefcount(a) for a in (ids, centres, radii)]
    t = feret.Tessellation(ids, centres, radii, box=[[0, 1]] * 3)
    assert [sys.getrefcount(a) for a in (ids, centres, radii)] == [b + 1 for b in before]
    # Other layouts and dtypes are converted: the Tessellation holds copies instead.
    other = [ids.astype(np.int32), np.asfortranarray(centres), radii.tolist()]
    before = [sys.getrefcount(a) for a in other]
    u = feret.Tessellation(*other, box=[[0, 1]] * 3)
    assert [sys.getrefcount(a) for a in other] == before
    assert same_bits(u.volumes(), t.volumes())
    assert len(t) == 3

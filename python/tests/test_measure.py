"""Tessellation: the command's numbers bit for bit, faults, snapshots, threads and the GIL."""

import os
import pathlib
import re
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
        # One pass gives all of it, with the same bits.
        m = t.measure(directions, slices=slices if mode == "profile" else None)
        assert len(m) == frame.atoms
        assert same_bits(m.lower, want["lower"][at]) and same_bits(m.upper, want["upper"][at])
        assert same_bits(m.volume, want["volume"][at])
        assert m.boundary.dtype == bool and np.array_equal(m.boundary, want["boundary"][at] == 1)
        if mode == "profile":
            assert m.slices == slices and same_bits(m.profile, want["profile"][at])
        else:
            assert m.slices is None and m.profile is None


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


def fault(name, make, error, message, marks=()):
    """A case of the table: `make(tmp_path)` raises `error`, whose text matches the regular expression `message`."""
    return pytest.param(make, error, message, id=name, marks=marks)


def latin1_value(tmp_path):
    """A dump with a Latin-1 byte after a value on line 12."""
    path = tmp_path / "latin1.dump"
    text = (EXAMPLES / "periodic.dump").read_bytes().split(b"\n")
    text[11] = text[11].replace(b"0.000402028083917", b"0.000402028083917\xe9")
    path.write_bytes(b"\n".join(text))
    return path


def nul_in_path(tmp_path):
    """A path naming a dump that exists up to an embedded NUL."""
    (tmp_path / "a.dump").write_bytes((EXAMPLES / "periodic.dump").read_bytes())
    return str(tmp_path / "a.dump") + "\0.gz"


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
          E("centres: expected shape (n, 3), got (3, 2)")),
    fault("ids short", lambda p: tessellation(ids=np.array([1, 2])), ValueError,
          E("ids: expected shape (3,), got (2,)")),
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
    fault("thin periodic box", lambda p: tessellation(box=[[0, 1], [0, 1], [0, 1e-100]], periodic=(True,) * 3),
          ValueError, E("box: the box is too thin along z: its side 1e-100 is less than ") + ".*"),
    fault("periodic short", lambda p: tessellation(periodic=(True, False)), ValueError,
          E("periodic: expected 3 bools (x, y, z), got (True, False)")),
    fault("periodic bytes", lambda p: tessellation(periodic=b"abc"), ValueError,
          E("periodic: expected 3 bools (x, y, z), got b'abc'")),
    fault("periodic text", lambda p: tessellation(periodic="yes"), ValueError,
          E("periodic: expected 3 bools (x, y, z), got 'yes'")),
    fault("periodic 2", lambda p: tessellation(periodic=(0, 1, 2)), ValueError,
          E("periodic: expected 3 bools (x, y, z), got (0, 1, 2)")),
    fault("periodic None", lambda p: tessellation(periodic=(True, None, False)), ValueError,
          E("periodic: expected 3 bools (x, y, z), got (True, None, False)")),
    fault("clip beyond the box", lambda p: tessellation(clip=[[0, 1.5], [0, 1], [0, 1]]), ValueError,
          E("clip: the x bounds 0 1.5 are not inside the box's 0 1")),
    fault("clip, periodic", lambda p: tessellation(periodic=(False, False, True), clip=[[0, 1]] * 3), ValueError,
          E("clip: the box is periodic along z; a clip region may cut only the axes that are not periodic "
            "(give bounds for those alone)")),
    fault("threads 0", lambda p: tessellation(threads=0), ValueError,
          E("threads: must be a positive number of threads or None, is 0")),
    fault("threads 2**63", lambda p: tessellation(threads=2**63), ValueError,
          E("threads: must be a positive number of threads or None, is 9223372036854775808")),
    fault("threads -2**70", lambda p: tessellation(threads=-2**70), ValueError,
          E("threads: must be a positive number of threads or None, is -1180591620717411303424")),
    fault("threads 2.0", lambda p: tessellation(threads=2.0), ValueError,
          E("threads: expected a positive integer or None, got 2.0")),
    fault("threads True", lambda p: tessellation(threads=True), ValueError,
          E("threads: expected a positive integer or None, got True")),
    # Faults found when the cells are computed.
    fault("same centre", lambda p: tessellation(centres=centres_with(2, [0.2] * 3)).extents(UP), ValueError,
          r"centres: row 2: particles 1 and 3 share a centre, closer than the tessellation can tell apart \(\S+\); "
          r"their cells cannot be trusted \(the other on row 0\)"),
    fault("zero direction", lambda p: tessellation().profile(np.array([[0, 0, 1.0], [0, 0, 0], [1e-170, 0, 0]])),
          ValueError, E("directions: row 1: direction (0, 0, 0) has no unit vector (its squared length is zero, "
                        "subnormal or beyond the range of a double)")),
    fault("directions shape", lambda p: tessellation().extents(np.ones((3, 2))), ValueError,
          E("directions: expected shape (3, 3) or (3,), got (3, 2)")),
    fault("one direction's shape", lambda p: tessellation().measure(np.ones(4)), ValueError,
          E("directions: expected shape (3, 3) or (3,), got (4,)")),
    fault("one zero direction", lambda p: tessellation().profile(np.zeros(3)), ValueError,
          E("directions: row 0: direction (0, 0, 0) has no unit vector (its squared length is zero, "
            "subnormal or beyond the range of a double)")),
    fault("slices 0", lambda p: tessellation().profile(UP, slices=0), ValueError,
          E("slices: must be 1 to 1000000, is 0")),
    fault("slices 2**63", lambda p: tessellation().measure(UP, slices=2**63), ValueError,
          E("slices: must be 1 to 1000000, is 9223372036854775808")),
    fault("slices text", lambda p: tessellation().measure(UP, slices="7"), ValueError,
          E("slices: expected an integer, got '7'")),
    # Cell volumes beyond the range of a double cannot be reported.
    fault("box volume", lambda p: tessellation(centres=np.array([[1e109] * 3, [5e109] * 3, [8e109] * 3]),
                                               box=[[0, 1e110]] * 3).volumes(), ValueError,
          E("box: the box's volume 1e+110 x 1e+110 x 1e+110 lies beyond the range of a double")),
    # Dumps.
    fault("no dump", lambda p: feret.read_dump(p / "missing.dump"), OSError,
          r".*/missing\.dump: cannot open: No such file or directory"),
    fault("dump value", lambda p: list(feret.read_dump(bad_dump(p))), ValueError,
          r".*/bad\.dump: line 12: .*0\.0004020x.*"),
    fault("dump value, Latin-1", lambda p: list(feret.read_dump(latin1_value(p))), ValueError,
          r".*/latin1\.dump: line 12: .*'0\.000402028083917\\xe9'.*"),
    fault("dump path, NUL", lambda p: feret.read_dump(nul_in_path(p)), ValueError,
          r"path: embedded null byte in '.*/a\.dump\\x00\.gz'"),
    fault("dump path, NUL in bytes", lambda p: feret.read_dump(os.fsencode(nul_in_path(p))), ValueError,
          r"path: embedded null byte in b'.*/a\.dump\\x00\.gz'"),
    fault("dump path, Latin-1", lambda p: feret.read_dump(os.fsencode(p) + b"/caf\xe9.dump"), OSError,
          r".*/caf\\xe9\.dump: cannot open: No such file or directory"),
    fault("dump column", lambda p: list(feret.read_dump(EXAMPLES / "periodic.dump", columns=["id", "mux"])), ValueError,
          r".*/periodic\.dump: line 9: 'ITEM: ATOMS' has no column 'mux'; its columns are id type x y z radius vx vy vz "
          r"c_ncon"),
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


def poured_tessellation(frame):
    c = frame.columns
    return feret.Tessellation(c["id"], np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], box=frame.box,
                              periodic=frame.periodic, threads=1)


@pytest.fixture(scope="module")
def poured():
    """The bundled pour on one thread, its directions, its profile and how long the profile took."""
    frame = next(iter(feret.read_dump(EXAMPLES / "poured5k.dump")))
    c = frame.columns
    t = poured_tessellation(frame)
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


def in_two_threads(calls):
    """Runs the two calls in two threads beside a thread that needs the GIL all the time.

    Returns their results, their (start, end) times and the ticker's times.
    """
    results, spans, ticks = [None, None], [None, None], []
    done = threading.Event()

    def compute(k):
        start = time.perf_counter()
        results[k] = calls[k]()
        spans[k] = (start, time.perf_counter())

    def tick():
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
    return results, spans, ticks


def test_two_tessellations_compute_at_once_with_the_gil_released(poured):
    frame, t, d, profile, _ = poured
    other = poured_tessellation(frame)
    results, spans, ticks = in_two_threads([lambda: t.profile(d, SLICES), lambda: other.profile(d, SLICES)])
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


def test_one_tessellation_from_two_threads(poured):
    # The passes take turns on the one tessellation (its workers' state is
    # shared), each with the numbers of a pass alone; the thread that waits
    # holds no GIL meanwhile.
    _, t, d, profile, _ = poured
    results, spans, ticks = in_two_threads([lambda: t.measure(d, SLICES), lambda: t.profile(d, SLICES)])
    assert same_bits(results[0].profile, profile) and same_bits(results[1], profile)
    first, second = sorted(spans)
    waited = [x for x in ticks if first[0] <= x <= first[1]]
    longest = max(np.diff([first[0], *waited, first[1]]))
    assert longest < (first[1] - first[0]) * 0.8, f"the ticker stood still {longest:.3f} s"


def test_arrays_changed_afterwards_change_nothing():
    ids = np.array([1, 2, 3], dtype=np.int64)
    centres = np.array([[0.2] * 3, [0.5] * 3, [0.8] * 3])
    radii = np.full(3, 0.1)
    t = feret.Tessellation(ids, centres, radii, box=[[0, 1]] * 3)
    before = t.measure(UP, slices=4)
    ids[:] = 7
    centres[:] = np.nan
    radii[:] = -1
    after = t.measure(UP, slices=4)
    assert all(same_bits(getattr(after, k), getattr(before, k)) for k in ("lower", "upper", "volume", "profile"))
    assert same_bits(t.volumes(), before.volume)
    # The same as a packing that was never changed.
    fresh = tessellation().measure(UP, slices=4)
    assert same_bits(after.profile, fresh.profile) and same_bits(after.volume, fresh.volume)


def test_ids_default_to_the_row_numbers():
    rng = np.random.default_rng(5)
    centres, radii, d = rng.random((30, 3)), 0.02 + 0.03 * rng.random(30), rng.normal(size=(30, 3))
    numbered = feret.Tessellation(np.arange(1, 31), centres, radii, box=[[0, 1]] * 3).measure(d, 9)
    for t in (feret.Tessellation(centres, radii, box=[[0, 1]] * 3),
              feret.Tessellation(centres, radii, box=[[0, 1]] * 3, ids=None),
              feret.Tessellation(centres=centres, radii=radii, box=[[0, 1]] * 3)):
        assert len(t) == 30
        m = t.measure(d, 9)
        assert same_bits(m.profile, numbered.profile) and same_bits(m.lower, numbered.lower)
    # Given by keyword, the IDs are taken as given: here in reverse, so the
    # particles go in reversed and the last bits may differ, but not the rows.
    reverse = feret.Tessellation(centres, radii, box=[[0, 1]] * 3, ids=np.arange(30, 0, -1)).measure(d, 9)
    assert np.allclose(reverse.profile, numbered.profile, rtol=1e-12, atol=1e-15)
    with pytest.raises(ValueError, match=re.escape("ids: row 1: ID 1 is given twice (first on row 0)")):
        feret.Tessellation(centres[:2], radii[:2], box=[[0, 1]] * 3, ids=[1, 1])


def test_one_direction_for_every_particle(poured):
    _, t, _, _, _ = poured
    one = np.array([0.3, -1.2, 2.5])  # not a unit vector: normalised once per row, as the array's rows are
    every = np.tile(one, (len(t), 1))
    a, b = t.measure(one, slices=20), t.measure(every, slices=20)
    assert all(same_bits(getattr(a, k), getattr(b, k)) for k in ("lower", "upper", "volume", "profile"))
    assert np.array_equal(a.boundary, b.boundary)
    assert all(same_bits(x, y) for x, y in zip(t.extents(list(one)), t.extents(every)))
    assert same_bits(t.profile(one.astype(np.float32), 7), t.profile(every.astype(np.float32), 7))
    # With as many particles as a vector has components, (3,) is still one vector for all.
    assert same_bits(tessellation().profile(one, 5), tessellation().profile(np.tile(one, (3, 1)), 5))


@pytest.mark.parametrize("make, text", [
    pytest.param(lambda frame: poured_tessellation(frame),
                 "<feret.Tessellation of 5000 particles in [0, 0.036] x [0, 0.036] x [0, 0.0756], walls on x y z>",
                 id="the pour"),
    pytest.param(lambda frame: tessellation(periodic=(True, False, True), box=[[-0.5, 1], [0, 1], [0, 2.5]]),
                 "<feret.Tessellation of 3 particles in [-0.5, 1] x [0, 1] x [0, 2.5], periodic on x z, walls on y>",
                 id="periodic axes"),
    pytest.param(lambda frame: tessellation(periodic=(1, 1, 1)),
                 "<feret.Tessellation of 3 particles in [0, 1] x [0, 1] x [0, 1], periodic on x y z>",
                 id="periodic"),
    pytest.param(lambda frame: tessellation(clip=[[0.1, 0.9], [0, 1], [0.25, 0.75]]),
                 "<feret.Tessellation of 3 particles in [0, 1] x [0, 1] x [0, 1], walls on x y z, "
                 "clipped to [0.1, 0.9] x [0, 1] x [0.25, 0.75]>", id="clipped"),
    pytest.param(lambda frame: feret.Tessellation([[0.5, 0.5, 0.5]], 0.1, box=[[0, 1]] * 3),
                 "<feret.Tessellation of 1 particle in [0, 1] x [0, 1] x [0, 1], walls on x y z>", id="one particle"),
])
def test_tessellation_reads_at_a_glance(poured, make, text):
    assert repr(make(poured[0])) == text


def test_measurements_read_at_a_glance():
    m = tessellation().measure(UP, slices=4)
    assert repr(m) == "<feret.Measurements of 3 cells, 0 empty: lower, upper, volume, boundary (3,), profile (3, 5)>"
    assert m.profile.shape == (3, 5) and m.empty == 0
    clipped = tessellation(clip=[[0.4, 1]] * 3).measure(UP)
    assert clipped.empty == 1 and clipped.volume[0] == 0 and clipped.profile is None
    assert repr(clipped) == "<feret.Measurements of 3 cells, 1 empty: lower, upper, volume, boundary (3,)>"


@pytest.mark.parametrize("spelled, plain", [
    pytest.param(dict(threads=np.int64(2)), dict(threads=2), id="threads numpy int64"),
    pytest.param(dict(threads=np.uint8(1)), dict(threads=1), id="threads numpy uint8"),
    pytest.param(dict(periodic=np.array([True, False, True])), dict(periodic=(True, False, True)),
                 id="periodic numpy bools"),
    pytest.param(dict(periodic=[1, 0, np.int32(1)]), dict(periodic=(True, False, True)), id="periodic 0 and 1"),
])
def test_arguments_in_other_spellings(spelled, plain):
    d = np.array([[0.0, 0.3, 1.0], [1.0, 0, 0], [0.5, 0.5, 0.1]])
    a, b = tessellation(**spelled).measure(d, np.int64(6)), tessellation(**plain).measure(d, 6)
    assert all(same_bits(getattr(a, k), getattr(b, k)) for k in ("lower", "upper", "volume", "profile"))


def periodic_cloud(x):
    """20 particles in the periodic unit box, particle 1 at (x, 0.5, 0.5)."""
    rng = np.random.default_rng(11)
    centres = rng.random((20, 3))
    centres[0] = [x, 0.5, 0.5]
    return feret.Tessellation(centres, 0.01 + 0.02 * rng.random(20), box=[[0, 1]] * 3, periodic=(True,) * 3)


@pytest.mark.parametrize("x", [1e300, 1.0000000000000001e+300, -1e300, 2.0**53 + 2, -7.0])
def test_centres_whole_box_lengths_away_wrap_exactly(x):
    # Every such x is a whole number of box lengths from 0: the cells are
    # those of the particle at 0, to the last bit.
    d = np.random.default_rng(12).normal(size=(20, 3))
    far, home = periodic_cloud(x).measure(d, 10), periodic_cloud(0.0).measure(d, 10)
    assert all(same_bits(getattr(far, k), getattr(home, k)) for k in ("lower", "upper", "volume", "profile"))
    assert np.isclose(far.volume.sum(), 1.0, rtol=1e-9)

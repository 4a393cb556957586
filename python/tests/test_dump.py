"""read_dump: every frame, column and bound as written, plain or gzip, one frame at a time."""

import gzip
import shutil
import subprocess

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, parse_dump, same_bits


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_frames_as_written(tmp_path, compressed):
    path = EXAMPLES / "periodic.dump"
    if compressed:
        path = tmp_path / "periodic.dump.gz"
        with open(EXAMPLES / "periodic.dump", "rb") as plain, gzip.open(path, "wb") as packed:
            shutil.copyfileobj(plain, packed)
    expected = parse_dump(EXAMPLES / "periodic.dump")
    frames = list(feret.read_dump(path))
    assert [f.timestep for f in frames] == [5000, 10000, 15000, 20000]
    for frame, (timestep, box, flags, columns, first_line) in zip(frames, expected):
        assert frame.timestep == timestep
        assert frame.box.shape == (3, 2) and same_bits(frame.box, box)
        assert frame.periodic == (True, True, False)
        assert frame.box_flags == flags == ("pp", "pp", "ff")
        assert frame.atoms == 400 and frame.first_atom_line == first_line
        assert list(frame.columns) == list(columns)
        for name, values in columns.items():
            assert frame.columns[name].dtype == np.float64
            assert same_bits(frame.columns[name], values), name


def test_frames_come_one_at_a_time(tmp_path):
    # A fault in the third frame: the first two are delivered before it is read.
    lines = (EXAMPLES / "periodic.dump").read_text().splitlines()
    third = [k for k, line in enumerate(lines) if line == "ITEM: TIMESTEP"][2]
    fields = lines[third + 12].split()
    fields[2] = "0.0O1"
    lines[third + 12] = " ".join(fields)
    path = tmp_path / "broken.dump"
    path.write_text("\n".join(lines) + "\n")
    reader = feret.read_dump(path, columns=["x", "id"])
    first, second = next(reader), next(reader)
    assert (first.timestep, second.timestep) == (5000, 10000)
    assert sorted(first.columns) == ["id", "x"]
    with pytest.raises(ValueError, match=rf"broken\.dump: line {third + 13}: .*0\.0O1"):
        next(reader)
    with pytest.raises(StopIteration):
        next(reader)


def test_column_names_that_are_not_utf8(tmp_path):
    # Bytes that are not UTF-8 read as lone surrogates (as os.fsdecode reads
    # them), and that name asks for the column again.
    lines = (EXAMPLES / "periodic.dump").read_bytes().split(b"\n")
    assert lines[8].startswith(b"ITEM: ATOMS id ")
    lines[8] = lines[8].replace(b" id ", b" caf\xe9 ", 1)
    path = tmp_path / "latin1.dump"
    path.write_bytes(b"\n".join(lines))
    frame = next(iter(feret.read_dump(path)))
    assert "caf\udce9" in frame.columns and "id" not in frame.columns
    assert "'caf\\udce9'" in repr(frame)
    chosen = next(iter(feret.read_dump(path, columns=["caf\udce9", "x"])))
    assert sorted(chosen.columns) == ["caf\udce9", "x"]
    assert same_bits(chosen.columns["caf\udce9"], frame.columns["caf\udce9"])
    assert same_bits(chosen.columns["caf\udce9"], parse_dump(EXAMPLES / "periodic.dump")[0][3]["id"])


def split_frames(text):
    """The frames of a dump's text, each as its own text."""
    frames = []
    for line in text.splitlines(keepends=True):
        if line.startswith("ITEM: TIMESTEP"):
            frames.append("")
        frames[-1] += line
    return frames


def test_several_paths_and_pieces_as_the_command_reads_them(tmp_path):
    # The periodic dump's frames in files given out of order: ascending
    # timesteps, the same columns as the whole file. Then each frame dealt
    # into two per-processor pieces named with '%': joined, frame by frame.
    text = (EXAMPLES / "periodic.dump").read_text()
    frames = split_frames(text)
    paths = []
    for k, frame in enumerate(frames):
        paths.append(tmp_path / f"frame{k}.dump")
        paths[-1].write_text(frame)
    whole = list(feret.read_dump(EXAMPLES / "periodic.dump"))
    pieces = ["", ""]
    for frame in frames:
        lines = frame.splitlines(keepends=True)
        atoms = lines[9:]
        half = len(atoms) // 2
        for k, rows in enumerate([atoms[:half], atoms[half:]]):
            header = lines[:9]
            header[3] = f"{len(rows)}\n"
            pieces[k] += "".join(header + rows)
    for k, piece in enumerate(pieces):
        (tmp_path / f"piece.{k}.dump").write_text(piece)
    # One file a timestep, and a file a processor and a timestep, named with '*' as the engines name them.
    for k, frame in enumerate(frames):
        timestep = frame.splitlines()[1]
        (tmp_path / f"step.{timestep}.dump").write_text(frame)
        for p, piece in enumerate(split_frames(pieces[0])[k:k + 1] + split_frames(pieces[1])[k:k + 1]):
            (tmp_path / f"step.{p}.{timestep}.dump").write_text(piece)
    for given in ([paths[2], str(paths[0]), paths[3], paths[1]], [str(tmp_path / "piece.%.dump")],
                  tmp_path / "step.*.dump", str(tmp_path / "step.%.*.dump")):
        got = list(feret.read_dump(given))
        assert [f.timestep for f in got] == [5000, 10000, 15000, 20000]
        for a, b in zip(got, whole):
            assert a.atoms == b.atoms and list(a.columns) == list(b.columns)
            for name in b.columns:
                assert same_bits(a.columns[name], b.columns[name]), name
    with pytest.raises(ValueError, match=r"frame0\.dump: line 2: timestep 5000 is also in .*frame0\.dump"):
        list(feret.read_dump([paths[0], paths[0]]))
    # A timestep short of a piece the others have.
    (tmp_path / "step.1.15000.dump").unlink()
    with pytest.raises(OSError, match=r"no piece .*step\.1\.15000\.dump where .*step\.1\.5000\.dump exists"):
        list(feret.read_dump(str(tmp_path / "step.%.*.dump")))


def test_values_that_are_not_finite_read_as_written(tmp_path):
    # nan and inf, as the dump writer and printf write them and in other
    # spellings, read as Python reads them; a number beyond a double's range as inf.
    spellings = ["nan", "-nan", "inf", "-inf", "NaN", "Infinity", "1e400", "-1e400", "0.5"]
    lines = ["ITEM: TIMESTEP", "7", "ITEM: NUMBER OF ATOMS", str(len(spellings)), "ITEM: BOX BOUNDS pp pp pp",
             "0 1", "0 1", "0 1", "ITEM: ATOMS id x y z lower"]
    lines += [f"{k + 1} 0.5 0.5 0.5 {text}" for k, text in enumerate(spellings)]
    path = tmp_path / "results.dump"
    path.write_text("\n".join(lines) + "\n")
    frame = next(feret.read_dump(path))
    assert same_bits(frame.columns["lower"], [float(text) for text in spellings])
    assert same_bits(frame.columns["lower"], parse_dump(path)[0][3]["lower"])


def test_the_commands_results_read_back(feret_command, tmp_path):
    # Particles at rest measured with --zero-direction nan: their lower and
    # upper read nan in the dump the command writes, and read back as nan.
    lines = (EXAMPLES / "periodic.dump").read_text().splitlines()
    for k in (20, 30):
        fields = lines[k].split()
        fields[6:9] = ["0", "0", "0"]
        lines[k] = " ".join(fields)
    still = tmp_path / "still.dump"
    still.write_text("\n".join(lines) + "\n")
    out = tmp_path / "cells.dump"
    subprocess.run([feret_command, "extents", "--orientation", "vx,vy,vz", "--zero-direction", "nan", still, "-o", out],
                   check=True, capture_output=True)
    frames = list(feret.read_dump(out))
    assert [f.timestep for f in frames] == [5000, 10000, 15000, 20000]
    ids = frames[0].columns["id"]
    rest = np.isin(ids, [int(lines[k].split()[0]) for k in (20, 30)])
    assert np.isnan(frames[0].columns["lower"][rest]).all() and np.isnan(frames[0].columns["upper"][rest]).all()
    assert np.isfinite(frames[0].columns["lower"][~rest]).all()
    for frame, expected in zip(frames, parse_dump(out)):
        for name, values in expected[3].items():
            assert same_bits(frame.columns[name], values), name


def test_a_name_twice_is_refused_where_it_is_asked_for(tmp_path):
    lines = (EXAMPLES / "periodic.dump").read_text().splitlines()
    frame_lines = lines[:9 + 400]
    frame_lines[8] += " lower vx"
    frame_lines[9:] = [line + " 1 2" for line in frame_lines[9:]]
    path = tmp_path / "twice.dump"
    path.write_text("\n".join(frame_lines) + "\n")
    message = r"twice\.dump: line 9: 'ITEM: ATOMS' names the column 'vx' twice \(columns 7 and 12\)"
    with pytest.raises(ValueError, match=message + r": read_dump\(\.\.\., columns=\[\.\.\.\]\) reads the others"):
        next(feret.read_dump(path))
    with pytest.raises(ValueError, match=message + "$"):
        next(feret.read_dump(path, columns=["id", "vx"]))
    frame = next(feret.read_dump(path, columns=["id", "lower", "vy"]))
    assert sorted(frame.columns) == ["id", "lower", "vy"]
    assert (frame.columns["lower"] == 1).all()

#!/usr/bin/python3
"""Differential fuzzer: plain feret against feret under mpirun.

Every case is a small random input (dumps of axis-aligned or tilted boxes
in one file, in per-processor
pieces, in several files, in a file a timestep named with '*' or given one
by one, on standard input, gzip-compressed, with CRLF line ends, with the
result columns of an earlier run holding nan and inf, with a name given
twice; a particle file with --box; or the frames as extended XYZ, alone or
given with a dump and data files of other frames) and a random command
line (the table, a dump, an HDF5 table, a VTK series of -o NAME.vtp, the
cells of --cells-vtk, a data file a frame, names that collide). It is run once by plain feret
and then under `mpirun --oversubscribe -np P` for each P of --ranks, every
run in a fresh directory of its own, and the runs must
agree on the exit status, standard output, standard error (mpirun's own
notices left out), the bytes of every file left in the directory (of a gzip
file, the bytes it decompresses to: each process cuts its members where it
packs them) and the set of those files. A run that outlives --timeout is a
hang.

    fuzz.py --feret build/release/bin/feret --minutes 20
    fuzz.py --feret build/release/bin/feret --seed 4711 --cases 1 --keep /tmp/k
    fuzz.py --feret build/release/bin/feret --tilted --seed 1 --cases 300
    fuzz.py --feret build/release/bin/feret --replay

A new kind of mismatch is saved, shrunk a little, into the corpus (one JSON
file a case: its files, its standard input and its arguments); --replay runs
every saved case and fails on any mismatch. Standard library only.
"""

import argparse
import base64
import difflib
import errno
import gzip
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MPI_ENVIRONMENT = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
}


# ---------------------------------------------------------------------------
# Numbers and text

def fmt(x, style="repr"):
    """A coordinate as a dump or particle file writes it."""
    if style == "repr":
        return repr(float(x))
    return style % x


def gz(data, members=1):
    """gzip bytes with no timestamp; with members > 1, concatenated members."""
    if members <= 1 or len(data) < 2:
        return gzip.compress(data, mtime=0)
    cut = len(data) // 2
    return gzip.compress(data[:cut], mtime=0) + gzip.compress(data[cut:], mtime=0)


def unit(rng):
    while True:
        v = [rng.gauss(0, 1) for _ in range(3)]
        if sum(c * c for c in v) > 1e-6:
            return v


# ---------------------------------------------------------------------------
# Packings

def random_box(rng):
    """Bounds lo, hi of a random box: unit, moderate, tiny, far from the origin, thin or big."""
    kind = rng.choices(["unit", "moderate", "tiny", "offset", "thin", "big"], [20, 40, 10, 12, 6, 12])[0]
    if kind == "unit":
        lo, side = [0.0] * 3, [1.0] * 3
    elif kind == "moderate":
        lo = [rng.choice([0.0, 0.0, rng.uniform(-10, 10)]) for _ in range(3)]
        side = [rng.uniform(1, 20) for _ in range(3)]
    elif kind == "tiny":
        lo = [rng.choice([0.0, rng.uniform(-1e-4, 1e-4)]) for _ in range(3)]
        side = [1e-5 * rng.uniform(0.5, 2) for _ in range(3)]
    elif kind == "offset":
        lo = [rng.choice([1e8, -1e8, 1e8 * rng.uniform(1, 9)]) + rng.uniform(0, 1) for _ in range(3)]
        side = [rng.uniform(1, 10) for _ in range(3)]
    elif kind == "thin":
        lo = [0.0] * 3
        side = [rng.uniform(0.5, 2) for _ in range(3)]
        side[rng.randrange(3)] *= rng.choice([1e-5, 1e-4, 1e-3, 1e-7])
    else:
        lo = [rng.uniform(-1e6, 1e6) for _ in range(3)]
        side = [rng.uniform(1e3, 1e6) for _ in range(3)]
    return lo, [lo[a] + side[a] for a in range(3)], kind


def random_count(rng):
    return rng.choices([0, rng.randint(1, 3), rng.randint(4, 60), rng.randint(60, 400), rng.randint(400, 3000)],
                       [2, 6, 40, 44, 8])[0]


def wrap_into(v, lo, hi):
    if lo <= v < hi:
        return v
    w = lo + math.fmod(v - lo, hi - lo)
    if w < lo:
        w += hi - lo
    return min(max(w, lo), math.nextafter(hi, lo))


def centres(rng, lo, hi, n):
    """n centres inside [lo, hi) on each axis, laid out at random, lattices included."""
    side = [hi[a] - lo[a] for a in range(3)]
    layout = rng.choices(["uniform", "lattice", "jitter", "cluster", "layers"], [45, 18, 15, 12, 10])[0]
    pts = []
    if layout in ("lattice", "jitter") and n > 0:
        m = max(1, round(n ** (1 / 3)))
        shift = rng.choice([0.5, 0.5, 0.0, 0.25])
        for k in range(m):
            for j in range(m):
                for i in range(m):
                    p = [lo[0] + (i + shift) * side[0] / m, lo[1] + (j + shift) * side[1] / m,
                         lo[2] + (k + shift) * side[2] / m]
                    if layout == "jitter":
                        p = [wrap_into(p[a] + rng.uniform(-0.2, 0.2) * side[a] / m, lo[a], hi[a]) for a in range(3)]
                    pts.append(p)
        pts = pts[:n] if rng.random() < 0.5 else pts
    elif layout == "cluster":
        c = [lo[a] + rng.uniform(0.1, 0.9) * side[a] for a in range(3)]
        w = rng.uniform(0.02, 0.2)
        pts = [[wrap_into(rng.gauss(c[a], w * side[a]), lo[a], hi[a]) for a in range(3)] for _ in range(n)]
    elif layout == "layers":
        axis = rng.randrange(3)
        planes = [lo[axis] + rng.random() * side[axis] for _ in range(rng.randint(1, 3))]
        for _ in range(n):
            p = [lo[a] + rng.random() * side[a] for a in range(3)]
            p[axis] = rng.choice(planes)
            pts.append(p)
    else:
        pts = [[lo[a] + rng.random() * side[a] for a in range(3)] for _ in range(n)]
    return [[min(p[a], math.nextafter(hi[a], lo[a])) for a in range(3)] for p in pts]


def place_specials(rng, pts, lo, hi, outside_ok):
    """Moves a few centres onto a bound, one ulp inside it or (outside_ok) beyond it."""
    side = [hi[a] - lo[a] for a in range(3)]
    for _ in range(rng.randint(1, 3)):
        if not pts:
            return
        p, a = rng.choice(pts), rng.randrange(3)
        choices = [lo[a], hi[a], math.nextafter(hi[a], lo[a]), math.nextafter(lo[a], hi[a])]
        if outside_ok:
            choices += [math.nextafter(hi[a], math.inf), math.nextafter(lo[a], -math.inf),
                        hi[a] + rng.random() * side[a], lo[a] - 3.7 * side[a], hi[a] + 1e300 * rng.random()]
        p[a] = rng.choice(choices)


def radii(rng, n, lo, hi):
    volume = 1.0
    for a in range(3):
        volume *= hi[a] - lo[a]
    spacing = (volume / max(n, 1)) ** (1 / 3)
    mode = rng.choices(["const", "poly", "zero", "mixed", "large"], [40, 35, 6, 9, 10])[0]
    if mode == "const":
        r = spacing * rng.uniform(0.05, 0.6)
        return [r] * n
    if mode == "poly":
        return [spacing * rng.uniform(0.1, 0.6) for _ in range(n)]
    if mode == "zero":
        return [0.0] * n
    if mode == "mixed":
        return [rng.choice([0.0, spacing * rng.uniform(0.1, 0.5)]) for _ in range(n)]
    return [spacing * rng.uniform(0.8, 3) for _ in range(n)]


class Frame:
    """One frame's particles, box and per-particle directions and quaternions.

    A tilted frame (tilt = [xy, xz, yz]) is the box at lo spanned by the
    edge vectors (lx, 0, 0), (xy, ly, 0), (xz, yz, lz), lo and hi its own
    bounds (not the bounding box its header gives); its centres are kept
    in scaled coordinates (`scaled`, in [0, 1) along each edge vector), pts
    are where they lie."""

    def __init__(self, timestep, lo, hi, flags, ids, pts, rad, rng, tilt=None):
        self.timestep, self.lo, self.hi, self.flags = timestep, list(lo), list(hi), list(flags)
        self.ids, self.rad = list(ids), list(rad)
        self.tilt = list(tilt) if tilt else None
        if self.tilt:
            self.scaled = [list(p) for p in pts]
            self.pts = [self.place(p) for p in self.scaled]
        else:
            self.pts = [list(p) for p in pts]
        self.dirs = [unit(rng) for _ in ids]
        self.quats = [[rng.gauss(0, 1) for _ in range(4)] for _ in ids]
        self.types = [rng.randint(1, 3) for _ in ids]

    def edge(self, a):
        """Edge vector a of the box."""
        side = [self.hi[k] - self.lo[k] for k in range(3)]
        xy, xz, yz = self.tilt or [0.0, 0.0, 0.0]
        return [[side[0], 0.0, 0.0], [xy, side[1], 0.0], [xz, yz, side[2]]][a]

    def place(self, s):
        """The point of scaled coordinates s."""
        return [self.lo[k] + sum(s[a] * self.edge(a)[k] for a in range(3)) for k in range(3)]

    def moved(self, timestep, rng):
        """The next frame: the same particles, nudged a little (or not at all);
        a tilted box sheared on a little, now and then flipped by a period."""
        if self.tilt:
            tilt = list(self.tilt)
            if rng.random() < 0.5:
                tilt[0] += rng.uniform(-0.2, 0.2) * (self.hi[0] - self.lo[0])
            if rng.random() < 0.15:
                tilt[0] -= math.copysign(self.hi[0] - self.lo[0], tilt[0])
            scaled = self.scaled
            if rng.random() < 0.7:
                scaled = [[wrap_into(p[a] + rng.gauss(0, 0.01), 0.0, 1.0) for a in range(3)] for p in scaled]
            return Frame(timestep, self.lo, self.hi, self.flags, self.ids, scaled, self.rad, rng, tilt)
        nxt = Frame(timestep, self.lo, self.hi, self.flags, self.ids, self.pts, self.rad, rng)
        if rng.random() < 0.7:
            side = [self.hi[a] - self.lo[a] for a in range(3)]
            nxt.pts = [[wrap_into(p[a] + rng.gauss(0, 0.01) * side[a], self.lo[a], self.hi[a]) for a in range(3)]
                       for p in self.pts]
        return nxt

    def bounds_lines(self):
        """The box's lines of a dump header: bounds, and for a tilted box the
        bounding box and a tilt factor a line, as the engines write them."""
        if not self.tilt:
            return [fmt(self.lo[a]) + " " + fmt(self.hi[a]) for a in range(3)]
        xy, xz, yz = self.tilt
        lo = [self.lo[0] + min(0.0, xy, xz, xy + xz), self.lo[1] + min(0.0, yz), self.lo[2]]
        hi = [self.hi[0] + max(0.0, xy, xz, xy + xz), self.hi[1] + max(0.0, yz), self.hi[2]]
        return [fmt(lo[a]) + " " + fmt(hi[a]) + " " + fmt(self.tilt[a]) for a in range(3)]


def random_flags(rng):
    mode = rng.choices(["pp", "walls", "mixed"], [40, 25, 35])[0]
    walls = ["ff", "fs", "fm", "sm", "ss", "mm", "sf", "ms"]
    if mode == "pp":
        return ["pp"] * 3
    if mode == "walls":
        return [rng.choice(walls) for _ in range(3)]
    return [rng.choice(["pp"] + walls) for _ in range(3)]


def random_tilt(rng, lo, hi):
    """Tilt factors xy, xz, yz: small, up to half a side, large (a box
    flipped, or never flipped), or a whole side."""
    side = [hi[a] - lo[a] for a in range(3)]
    tilt = []
    for k, along in enumerate([0, 0, 1]):
        kind = rng.choices(["zero", "small", "half", "large", "period"], [20, 30, 25, 15, 10])[0]
        span = {"zero": 0.0, "small": rng.uniform(-0.1, 0.1), "half": rng.uniform(-0.5, 0.5),
                "large": rng.choice([-1, 1]) * rng.uniform(0.5, 2.5), "period": rng.choice([-1, 1, 2])}[kind]
        tilt.append(span * side[along])
    if not any(tilt):
        tilt[0] = 0.3 * side[0]
    return tilt


def random_frames(rng, count=None, tilted=False):
    lo, hi, kind = random_box(rng)
    # A tilted box thin across a periodic axis holds its halo's images
    # hundreds of periods deep: too slow for a case.
    while tilted and kind == "thin":
        lo, hi, kind = random_box(rng)
    flags = random_flags(rng)
    n = random_count(rng) if count is None else count
    # A tilted box's centres are drawn in scaled coordinates.
    cube = ([0.0] * 3, [1.0] * 3) if tilted else (lo, hi)
    pts = centres(rng, cube[0], cube[1], n)
    n = len(pts)
    if rng.random() < 0.35:
        place_specials(rng, pts, cube[0], cube[1], outside_ok=rng.random() < 0.2)
    ids = list(range(1, n + 1))
    if rng.random() < 0.3:
        ids = rng.sample(range(1, 10 * n + 10), n)
    rad = radii(rng, n, lo, hi)
    t = rng.choice([0, 0, 1000, rng.randint(0, 10 ** 6)])
    frames = [Frame(t, lo, hi, flags, ids, pts, rad, rng, random_tilt(rng, lo, hi) if tilted else None)]
    for _ in range(rng.choices([0, 1, 2, 3], [65, 20, 10, 5])[0]):
        t += rng.choice([1, 100, 5000, rng.randint(1, 10 ** 5)])
        frames.append(frames[-1].moved(t, rng))
    return frames


# ---------------------------------------------------------------------------
# Dumps

class DumpStyle:
    """How a run's dump is written: which columns, in which order, number text, line ends."""

    def __init__(self, rng, frames):
        self.coords = rng.choices(["x", "xu", "xs"], [70, 15, 15])[0]
        self.radius = rng.choices(["radius", "diameter", "rad", "diam", "none"], [60, 15, 8, 7, 10])[0]
        self.extras = []
        if rng.random() < 0.6:
            self.extras += ["vx", "vy", "vz"]
        if rng.random() < 0.2:
            self.extras += ["mux", "muy", "muz"]
        if rng.random() < 0.25:
            self.extras += ["quatw", "quati", "quatj", "quatk"]
        if rng.random() < 0.2:
            self.extras += ["c_ncon", "fx"]
        if rng.random() < 0.12:
            # The dump an earlier run wrote: its results, nan and inf among them.
            self.extras += ["lower", "upper", "volume", "boundary"]
        if rng.random() < 0.04 and self.extras:
            self.extras.append(rng.choice(self.extras))  # a name twice
        self.columns = ["id", "type"] + [a + {"x": "", "xu": "u", "xs": "s"}[self.coords] for a in "xyz"]
        if self.radius != "none":
            self.columns.append(self.radius)
        self.columns += self.extras
        if rng.random() < 0.3:
            rng.shuffle(self.columns)
        self.number = rng.choices(["repr", "%.6g", "%.9g", "%.17g", "%.10e"], [60, 10, 10, 12, 8])[0]
        self.crlf = rng.random() < 0.08
        self.final_newline = rng.random() < 0.9
        self.preamble = rng.random() < 0.1
        self.blank_between = rng.random() < 0.1
        self.unwrap = [rng.choice([-1, 0, 1]) if rng.random() < 0.5 else 0 for _ in range(3)]
        zero_dirs = rng.random() < 0.12
        self.zero = set(rng.sample(frames[0].ids, min(len(frames[0].ids), rng.randint(1, 2)))) if zero_dirs else set()

    def value(self, fr, i, col, rng):
        p = fr.pts[i]
        axis = {"x": 0, "y": 1, "z": 2}
        if col == "id":
            return str(fr.ids[i])
        if col == "type":
            return str(fr.types[i])
        if col in ("x", "y", "z"):
            return fmt(p[axis[col]], self.number)
        if col in ("xu", "yu", "zu"):
            a = axis[col[0]]
            k = [self.unwrap[e] if fr.flags[e] == "pp" else 0 for e in range(3)]
            return fmt(p[a] + sum(k[e] * fr.edge(e)[a] for e in range(3)), self.number)
        if col in ("xs", "ys", "zs"):
            a = axis[col[0]]
            if fr.tilt:
                return fmt(fr.scaled[i][a], self.number)
            return fmt((p[a] - fr.lo[a]) / (fr.hi[a] - fr.lo[a]), self.number)
        if col in ("radius", "rad"):
            return fmt(fr.rad[i], self.number)
        if col in ("diameter", "diam"):
            return fmt(2 * fr.rad[i], self.number)
        d = [0.0, 0.0, 0.0] if fr.ids[i] in self.zero else fr.dirs[i]
        if col in ("vx", "vy", "vz"):
            return fmt(d["xyz".index(col[1])], self.number)
        if col in ("mux", "muy", "muz"):
            return fmt(fr.dirs[i]["xyz".index(col[2])], self.number)
        if col.startswith("quat"):
            q = [0.0] * 4 if fr.ids[i] in self.zero else fr.quats[i]
            return fmt(q["wijk".index(col[4])], self.number)
        if col == "c_ncon":
            return str(rng.randint(0, 12))
        if col in ("lower", "upper", "volume"):
            if rng.random() < 0.1:
                return rng.choice(["nan", "-nan", "inf", "-inf"])
            return fmt(rng.uniform(0, 1) * (-1 if col == "lower" else 1), self.number)
        if col == "boundary":
            return str(rng.randint(0, 1))
        return fmt(rng.uniform(-1, 1), self.number)

    def frame(self, fr, rng, shuffle):
        """A frame as [header lines, rows of fields]."""
        header = []
        if self.preamble:
            header += ["ITEM: UNITS", "lj", "ITEM: TIME", "0.5"]
        header += ["ITEM: TIMESTEP", str(fr.timestep), "ITEM: NUMBER OF ATOMS", str(len(fr.ids)),
                   "ITEM: BOX BOUNDS " + ("xy xz yz " if fr.tilt else "") + " ".join(fr.flags)]
        header += fr.bounds_lines()
        header.append("ITEM: ATOMS " + " ".join(self.columns))
        order = list(range(len(fr.ids)))
        if shuffle:
            rng.shuffle(order)
        rows = [[self.value(fr, i, c, rng) for c in self.columns] for i in order]
        return [header, rows]

    def text(self, parts):
        """Frames ([header, rows] each) joined into the file's bytes."""
        lines = []
        for k, (header, rows) in enumerate(parts):
            if k and self.blank_between:
                lines.append("")
            lines += header
            lines += [" ".join(r) for r in rows]
        eol = "\r\n" if self.crlf else "\n"
        body = eol.join(lines)
        if self.final_newline or not lines:
            body += eol
        return body.encode()


ROW_FAULTS = ["malformed", "negative_radius", "repeat_id", "bad_id", "missing_field", "extra_field",
              "coincident", "outside", "nonfinite"]
HEADER_FAULTS = ["count_plus", "count_minus", "triclinic", "lo_gt_hi", "bad_flag", "no_column", "bad_timestep"]


def break_frame(rng, style, part, fr):
    """Puts one fault into a rendered frame ([header, rows]); returns its name."""
    header, rows = part
    fault = rng.choice(ROW_FAULTS if rows and rng.random() < 0.7 else HEADER_FAULTS)
    col = {c: k for k, c in enumerate(style.columns)}
    if rows:
        row = rng.choice(rows)
    if fault == "malformed":
        row[rng.randrange(len(row))] = rng.choice(["0.3x", "abc", "", "1e400", "--1", "0x1p3", "1,5", "1.2.3", "+"])
    elif fault == "negative_radius" and style.radius != "none":
        row[col[style.radius]] = rng.choice(["-0.1", "-1e-300", "-0"])
    elif fault == "repeat_id" and len(rows) > 1:
        rng.choice(rows)[col["id"]] = row[col["id"]]
    elif fault == "bad_id":
        row[col["id"]] = rng.choice(["0", "-3", "2.5", "3000000000", "1e3", "x"])
    elif fault == "missing_field":
        row.pop(rng.randrange(len(row)))
    elif fault == "extra_field":
        row.insert(rng.randrange(len(row) + 1), "7")
    elif fault == "coincident" and len(rows) > 1:
        other = rng.choice(rows)
        for c in style.columns:
            if c[0] in "xyz" and len(c) <= 2:
                row[col[c]] = other[col[c]]
    elif fault == "outside":
        c = [c for c in style.columns if c in ("x", "y", "z", "xu", "yu", "zu", "xs", "ys", "zs")]
        a = rng.choice(c)
        axis = "xyz".index(a[0])
        span = fr.hi[axis] - fr.lo[axis]
        v = rng.choice([fr.hi[axis] + 0.1 * span, fr.lo[axis] - 0.1 * span, math.nextafter(fr.hi[axis], math.inf)])
        row[col[a]] = fmt((v - fr.lo[axis]) / span if a.endswith("s") else v)
    elif fault == "nonfinite":
        row[rng.randrange(len(row))] = rng.choice(["nan", "inf", "-inf", "NaN"])
    elif fault == "count_plus":
        header[header.index("ITEM: NUMBER OF ATOMS") + 1] = str(len(rows) + 1)
    elif fault == "count_minus" and rows:
        header[header.index("ITEM: NUMBER OF ATOMS") + 1] = str(len(rows) - 1)
    elif fault == "triclinic":
        k = next(i for i, h in enumerate(header) if h.startswith("ITEM: BOX BOUNDS"))
        header[k] = "ITEM: BOX BOUNDS xy xz yz " + " ".join(fr.flags)
        for a in range(3):
            header[k + 1 + a] += " 0"
    elif fault == "lo_gt_hi":
        k = next(i for i, h in enumerate(header) if h.startswith("ITEM: BOX BOUNDS"))
        a = rng.randrange(3)
        header[k + 1 + a] = fmt(fr.hi[a]) + " " + fmt(fr.lo[a])
    elif fault == "bad_flag":
        k = next(i for i, h in enumerate(header) if h.startswith("ITEM: BOX BOUNDS"))
        header[k] = "ITEM: BOX BOUNDS " + " ".join(fr.flags[:2] + [rng.choice(["px", "p", "fff", ""])])
    elif fault == "no_column":
        header[-1] = "ITEM: ATOMS " + " ".join(style.columns[:-1])
    elif fault == "bad_timestep":
        header[header.index("ITEM: TIMESTEP") + 1] = rng.choice(["-1", "1.5", "x", ""])
    return fault


def orientation_file(rng, frames):
    """Records 'ID dx dy dz' for the IDs of every frame, sometimes broken; returns (bytes, note)."""
    ids = sorted(set(i for fr in frames for i in fr.ids))
    dirs = {i: d for fr in frames for i, d in zip(fr.ids, fr.dirs)}
    records = [[str(i)] + [fmt(c) for c in dirs[i]] for i in ids]
    if rng.random() < 0.15:
        records += [[str(max(ids, default=0) + k + 1)] + [fmt(c) for c in unit(rng)] for k in range(3)]
    if rng.random() < 0.5:
        rng.shuffle(records)
    note = "orientation file"
    if records and rng.random() < 0.2:
        fault = rng.choice(["missing", "twice", "zero", "malformed", "short", "nonfinite"])
        k = rng.randrange(len(records))
        if fault == "missing":
            records.pop(k)
        elif fault == "twice":
            records.insert(rng.randrange(len(records) + 1), list(records[k]))
        elif fault == "zero":
            records[k][1:] = ["0", "0", "0"]
        elif fault == "malformed":
            records[k][rng.randint(1, 3)] = "x"
        elif fault == "short":
            records[k] = records[k][:3]
        else:
            records[k][1] = "inf"
        note += " (" + fault + ")"
    sep = rng.choice([" ", " ", "\t", "  "])
    eol = "\r\n" if rng.random() < 0.05 else "\n"
    data = "".join(sep.join(r) + eol for r in records).encode()
    if rng.random() < 0.1:
        data, note = gz(data), note + ", gzip"
    return data, note


def particle_file(rng, fr, style_number):
    """Records 'ID x y z radius' of a frame, with blank lines now and then."""
    order = list(range(len(fr.ids)))
    if rng.random() < 0.3:
        rng.shuffle(order)
    sep = rng.choice([" ", "\t", "   "])
    lines = []
    for i in order:
        lines.append(sep.join([str(fr.ids[i])] + [fmt(c, style_number) for c in fr.pts[i]] +
                              [fmt(fr.rad[i], style_number)]))
        if rng.random() < 0.02:
            lines.append("")
    if lines and rng.random() < 0.12:
        k = rng.randrange(len(lines))
        lines[k] = rng.choice([lines[k] + " 7", " ".join(lines[k].split()[:4]), lines[k].replace(".", "x", 1),
                               "-2 0 0 0 1"])
    eol = "\r\n" if rng.random() < 0.06 else "\n"
    return (eol.join(lines) + (eol if lines else "")).encode()


# ---------------------------------------------------------------------------
# Cases

def new_case(note):
    return {"note": note, "files": {}, "dirs": [], "args": [], "stdin": None, "stdout": "pipe", "env": {}}


def maybe_gz(rng, data, p=0.1):
    if rng.random() < p:
        return gz(data, members=2 if rng.random() < 0.3 else 1), True
    return data, False


# The Minkowski structure metrics and tensors among the per-cell columns.
MINKOWSKI_COLUMNS = ["q", "w", "w000", "w100", "w200", "w300", "w010", "w110", "w210", "w310", "w020", "w120", "w220",
                     "w320", "w102", "w202", "w020_eig", "w120_eig", "w220_eig", "w320_eig", "w102_eig", "w202_eig"]


def options(rng, case, frames, style, inputs):
    """Sets case['args'] to a random command line for the inputs: of a dump
    written in `style`, or of a particle file (style None)."""
    pick = rng.random()
    sub = ("profile" if pick < 0.3 else "cells" if pick < 0.4 else "neighbours" if pick < 0.47 else
           "summary" if pick < 0.54 else "extents")
    opts = []
    if sub == "profile" and rng.random() < 0.9:
        opts += ["--slices", str(rng.choice([1, 2, 3, 5, 8, 13, 40]))]
    if sub == "cells" and rng.random() < 0.6:
        catalogue = ["volume", "area", "faces", "neighbours", "phi", "index", "centroid", "mean_width", "min_width",
                     "max_width", "minkowski", "beta", "boundary",
                     # the solid in the cell and the particle's own values
                     "solid", "phi_solid", "x", "y", "z", "radius",
                     # of the neighbour network
                     "boundary_distance"]
        catalogue += MINKOWSKI_COLUMNS
        opts += ["--columns", ",".join(rng.sample(catalogue, rng.randint(1, 5)))]
    if sub in ("extents", "profile") and rng.random() < 0.15:
        opts += ["--columns", ",".join(["lower", "upper", "volume"] + rng.sample(MINKOWSKI_COLUMNS, rng.randint(1, 3)))]
    chosen = opts[opts.index("--columns") + 1].split(",") if "--columns" in opts else []
    if ("q" in chosen or "w" in chosen) and rng.random() < 0.5:
        opts += ["--l", ",".join(str(l) for l in rng.sample(range(1, 13), rng.randint(1, 4)))]
    if sub == "summary":
        fr = frames[0]
        opts += ["--bulk-layers", str(rng.choice([0, 1, 1, 2, 3]))]
        if rng.random() < 0.5:
            opts += ["--mean", ",".join(rng.sample(["neighbours", "phi", "index", "beta", "area"], rng.randint(1, 3)))]
        if rng.random() < 0.5:
            opts += ["--histogram", rng.choice(["volume", "volume", "phi", "n5", "neighbours"])]
        profile = rng.choice(["along", "along", "radial", None])
        if profile == "along":
            a = rng.randrange(3)
            opts += ["--along", "xyz"[a]]
            if rng.random() < 0.3:
                span = fr.hi[a] - fr.lo[a]
                opts += ["--range", fmt(fr.lo[a] + 0.1 * span), fmt(fr.hi[a] - 0.2 * span)]
        elif profile == "radial":
            opts += ["--radial", fmt(0.5 * (fr.lo[0] + fr.hi[0])), fmt(0.5 * (fr.lo[1] + fr.hi[1]))]
        opts += ["--bins", str(rng.choice([1, 3, 7, 20]))]
        if rng.random() < 0.3:
            opts += ["--average"]
    if sub == "neighbours" and rng.random() < 0.6:
        opts += ["--columns", ",".join(rng.sample(["area", "distance", "normal", "gap", "image"], rng.randint(1, 3)))]
    if sub in ("cells", "neighbours") and rng.random() < 0.25:
        opts += rng.choice([["--face-area-min-fraction", "0.01"], ["--face-area-min", "1e-7"],
                            ["--edge-length-min", "1e-4"], ["--face-area-min-fraction", "0.03", "--edge-length-min", "1e-3"]])
    columns = style.columns if style else []
    choices = ["direction", "file"]
    if "vx" in columns:
        choices += ["columns"] * 3
    if "mux" in columns:
        choices += ["mu"]
    if "quatw" in columns:
        choices += ["quaternion"] * 2
    how = rng.choices([rng.choice(choices), "none", "two"], [96, 2, 2])[0]
    if how in ("direction", "two"):
        d = rng.choice([[0, 0, 1], [1, 0, 0], [0, 1, 0], unit(rng), [0, 0, -1]])
        opts += ["--direction"] + [fmt(c) if isinstance(c, float) else str(c) for c in d]
    if how in ("columns", "two") and "vx" in columns:
        opts += ["--orientation", "vx,vy,vz"]
    if how == "mu":
        opts += ["--orientation", "mux,muy,muz"]
    if how == "quaternion":
        opts += ["--quaternion", "quatw,quati,quatj,quatk", "--body-axis", rng.choice("xyz")]
    if how == "file" or (how == "two" and "vx" not in columns):
        data, note = orientation_file(rng, frames)
        if "-" not in inputs and rng.random() < 0.08:
            case["stdin"] = data
            opts += ["--orientation-file", "-"]
        else:
            name = "dirs.txt" + (".gz" if data[:2] == b"\x1f\x8b" and rng.random() < 0.5 else "")
            case["files"][name] = data
            opts += ["--orientation-file", name]
        case["note"] += "; " + note
    if (style and style.zero) or rng.random() < 0.08:
        if rng.random() < 0.6:
            opts += ["--zero-direction", "nan"]
    if style and style.radius == "rad":
        opts += ["--radius", "rad"]
    elif style and style.radius == "diam":
        opts += ["--diameter", "diam"]
    elif style and (style.radius == "none" or rng.random() < 0.03):
        opts += ["--radius-value", fmt(frames[0].rad[0] if frames[0].rad else 0.1)]
    fr = frames[0]
    periodic = [f == "pp" for f in fr.flags]
    if style is None or rng.random() < 0.1:
        axes = rng.choice(["xyz", "xyz", "none", "x", "yz", "xz", "z"]) if rng.random() < 0.8 else None
        if axes is not None:
            opts += ["--periodic", axes]
            periodic = [a in axes for a in "xyz"]
    if rng.random() < (0.95 if style is None else 0.08):
        box = []
        grow = rng.choice([0.0, 0.0, 0.0, 0.05, -0.01])
        for a in range(3):
            span = fr.hi[a] - fr.lo[a]
            box += [fmt(fr.lo[a] - grow * span), fmt(fr.hi[a] + grow * span)]
        opts += ["--box"] + box
    if not any(periodic) and rng.random() < 0.15:
        clip = []
        for a in range(3):
            span = fr.hi[a] - fr.lo[a]
            u, v = sorted([rng.uniform(-0.02, 1), rng.uniform(0, 1.02)])
            clip += [fmt(fr.lo[a] + u * span), fmt(fr.lo[a] + v * span)]
        opts += ["--clip"] + clip
    elif any(periodic) and not all(periodic) and rng.random() < 0.15:
        # Along some of the axes that are not periodic.
        for a in range(3):
            if not periodic[a] and rng.random() < 0.7:
                span = fr.hi[a] - fr.lo[a]
                u, v = sorted([rng.uniform(-0.02, 1), rng.uniform(0, 1.02)])
                opts += ["--clip-" + "xyz"[a], fmt(fr.lo[a] + u * span), fmt(fr.lo[a] + v * span)]
    if rng.random() < 0.12:
        ts = [f.timestep for f in frames]
        opts += ["--frames", rng.choice(["first", "last", "all", str(rng.choice(ts)), "%d:%d" % (min(ts), max(ts)),
                                         "%d:" % ts[-1], ":%d" % ts[0], "%d,%d" % (ts[0], ts[-1] + 1),
                                         "%d:%d:%d" % (ts[0], ts[-1], rng.randint(1, 5000))])]
    threads = rng.choice([None, "1", "1", "2"])
    if threads:
        opts += ["--threads", threads]
    if rng.random() < 0.1:
        opts += ["--skip-outside"]
    if rng.random() < 0.1:
        opts += ["--format", rng.choice(["dump", "dump", "tsv"])]
    out = rng.choices([None, "out.tsv", "out.dump", "out.tsv.gz", "out.dump.gz", "sub/out.tsv", "/dev/full",
                       "outdir", "keep.tsv", "input", "out.vtp", "out.h5"], [38, 25, 8, 8, 4, 2, 3, 2, 5, 2, 6, 5])[0]
    if out == "outdir":
        case["dirs"].append("outdir")
    elif out == "keep.tsv":
        case["files"]["keep.tsv"] = b"an earlier table\n"
    elif out == "input":
        out = rng.choice([i for i in inputs if i != "-" and "%" not in i and "*" not in i] or ["out.tsv"])
    if out:
        opts += [rng.choice(["-o", "--output"]), out]
    elif rng.random() < 0.06:
        case["stdout"] = "full"
    # The cells drawn beside the table: a file of its own, or one that must
    # be refused (the table's own name, a directory).
    if sub != "neighbours" and rng.random() < 0.12:
        vtu = rng.choices(["cells.vtu", "same", "dir"], [84, 8, 8])[0]
        if vtu == "same":
            vtu = "cells.vtu"
            if not out:
                opts += ["-o", vtu]
        elif vtu == "dir":
            vtu = "cdir.vtu"
            case["dirs"].append(vtu)
        opts += ["--cells-vtk", vtu]
        if "--frames" not in opts and rng.random() < 0.7:
            opts += ["--frames", rng.choice(["first", "last"])]
    if rng.random() < 0.04:
        opts += rng.choice([["--bogus"], ["--threads", "0"], ["--slices", "0"], ["--frames", "5:2"],
                            ["--format", "csv"], ["--periodic", "w"], ["--direction", "0", "0", "0"],
                            ["--radius", "r", "--diameter", "d"], ["--body-axis", "q"], ["--clip", "0", "1"]])
    if rng.random() < 0.1:
        case["env"]["FERET_HALO_LAYERS"] = str(rng.randint(1, 2))
    case["args"] = [sub] + (opts + inputs if rng.random() < 0.7 else inputs + opts)


def dump_case(rng, frames, mode):
    """A case reading the frames as one dump, pieces, several files or standard input."""
    style = DumpStyle(rng, frames)
    case = new_case(mode + " dump, %d atoms, %d frames, flags %s" % (len(frames[0].ids), len(frames),
                                                                      " ".join(frames[0].flags)))
    if frames[0].tilt:
        case["note"] += ", tilts " + " ".join(fmt(t, "%.4g") for t in frames[0].tilt)
    shuffle = rng.random() < 0.4
    parts = [style.frame(fr, rng, shuffle) for fr in frames]
    broken = rng.random() < 0.2
    if broken:
        k = rng.randrange(len(parts))
        case["note"] += "; frame %d: %s" % (k, break_frame(rng, style, parts[k], frames[k]))
    if rng.random() < 0.05 and len(parts) > 1:
        k = rng.randrange(1, len(parts))
        parts[k][0][parts[k][0].index("ITEM: TIMESTEP") + 1] = str(frames[k - 1].timestep - rng.choice([0, 1]))
        case["note"] += "; repeated or descending timestep"
    truncate = rng.random() < 0.05
    inputs = []
    if mode == "pieces":
        k = rng.randint(2, 4)
        dealt = rng.random() < 0.5
        pieces = [[] for _ in range(k)]
        for header, rows in parts:
            share = [[] for _ in range(k)]
            for r, row in enumerate(rows):
                share[r % k if dealt else min(k - 1, r * k // max(len(rows), 1))].append(row)
            count = header.index("ITEM: NUMBER OF ATOMS") + 1
            surplus = int(header[count]) - len(rows)  # a wrong count stays wrong, in the first piece
            for p in range(k):
                h = list(header)
                h[count] = str(len(share[p]) + (surplus if p == 0 else 0))
                pieces[p].append([h, share[p]])
        names = ["run.%d.dump" % p for p in range(k)]
        if rng.random() < 0.06:
            gap = rng.randrange(k)
            names[gap] = None
            case["note"] += "; piece %d missing" % gap
        if rng.random() < 0.05:
            p = rng.randrange(1, k)
            h = pieces[p][-1][0]
            b = next(i for i, line in enumerate(h) if line.startswith("ITEM: BOX BOUNDS"))
            h[b + 1] = fmt(frames[-1].lo[0]) + " " + fmt(frames[-1].hi[0] * 2 + 1)
            case["note"] += "; piece %d's box differs" % p
        for p, name in enumerate(names):
            if name:
                data = style.text(pieces[p])
                if truncate and p == k - 1 and data:
                    data = data[:rng.randrange(len(data))]
                case["files"][name] = maybe_gz(rng, data, 0.05)[0]
        inputs = ["run.%.dump"]
    elif mode == "steps":
        # A file a timestep, as the engines write `dump ... run.*.dump`, and
        # with '%' a file a processor and a timestep; named so, or given one
        # by one as a shell glob gives them.
        k = rng.choice([1, 1, 2, 3])
        pad = rng.random() < 0.2
        names = []
        for header, rows in parts:
            step = header[header.index("ITEM: TIMESTEP") + 1]
            if pad and step.isdigit():
                step = step.zfill(8)
            count = header.index("ITEM: NUMBER OF ATOMS") + 1
            surplus = int(header[count]) - len(rows) if header[count].lstrip("-").isdigit() else 0
            for p in range(k):
                share = rows[p::k]
                h = list(header)
                if k > 1:
                    h[count] = str(len(share) + (surplus if p == 0 else 0))
                name = "run.%d.%s.dump" % (p, step) if k > 1 else "run.%s.dump" % step
                case["files"][name] = style.text([[h, share]])
                names.append(name)
        if rng.random() < 0.8:
            inputs = ["run.%.*.dump" if k > 1 else "run.*.dump"]
        else:
            inputs = sorted(set(names))
    elif mode == "several":
        k = rng.randint(2, min(3, len(parts)) if len(parts) > 1 else 2)
        groups = [[] for _ in range(k)]
        for f, part in enumerate(parts):
            groups[rng.randrange(k) if rng.random() < 0.6 else f % k].append(part)
        if rng.random() < 0.05 and len(parts) > 0:
            groups[-1].append(parts[0])
            case["note"] += "; a timestep in two inputs"
        use_stdin = rng.random() < 0.2
        for g, group in enumerate(groups):
            data = style.text(group) if group else b""
            if use_stdin and g == 0:
                case["stdin"] = maybe_gz(rng, data)[0]
                inputs.append("-")
            else:
                name = "part%d.dump" % g
                data, z = maybe_gz(rng, data, 0.15)
                name += ".gz" if z and rng.random() < 0.7 else ""
                case["files"][name] = data
                inputs.append(name)
        rng.shuffle(inputs)
    else:
        data = style.text(parts)
        if truncate and data:
            data = data[:rng.randrange(len(data))]
            case["note"] += "; cut short"
        if mode == "stdin":
            case["stdin"] = maybe_gz(rng, data, 0.2)[0]
            inputs = ["-"]
        else:
            data, z = maybe_gz(rng, data, 0.12)
            name = "run.dump" + (".gz" if z and rng.random() < 0.7 else "")
            case["files"][name] = data
            inputs = [name]
            if rng.random() < 0.03:
                inputs = rng.choice([["missing.dump"], [name, "missing.dump"]])
    options(rng, case, frames, style, inputs)
    return case


def particles_case(rng, frames):
    fr = frames[0]
    case = new_case("particle file, %d particles" % len(fr.ids))
    data = particle_file(rng, fr, rng.choice(["repr", "repr", "%.17g", "%.6g"]))
    data, _ = maybe_gz(rng, data, 0.08)
    if rng.random() < 0.08:
        case["stdin"] = data
        inputs = ["-"]
    else:
        case["files"]["packing.txt"] = data
        inputs = ["packing.txt"]
    options(rng, case, frames, None, inputs)
    return case


def data_file(fr, style):
    """One frame as a LAMMPS data file of the sphere style, as write_data writes it."""
    lines = ["LAMMPS data file via write_data, timestep = %d" % fr.timestep, "", "%d atoms" % len(fr.ids),
             "3 atom types", ""]
    lines += ["%s %s %slo %shi" % (fmt(fr.lo[a], style), fmt(fr.hi[a], style), "xyz"[a], "xyz"[a]) for a in range(3)]
    lines += ["", "Atoms # sphere", ""]
    lines += ["%d %d %s 1 %s" % (i, t, fmt(2 * r, style), " ".join(fmt(v, style) for v in p))
              for i, t, p, r in zip(fr.ids, fr.types, fr.pts, fr.rad)]
    return ("\n".join(lines) + "\n").encode()


def xyz_case(rng, frames):
    """The frames as extended XYZ, as ASE and OVITO write it (read by rank 0, each frame shared out); or,
    with several frames, some as XYZ, some as a dump and some as data files, all given at once and merged by
    timestep."""
    mixed = len(frames) > 1 and rng.random() < 0.5
    if mixed:
        kinds = [rng.choice(["xyz", "dump", "data"]) for _ in frames]
        kinds[rng.randrange(len(kinds))] = "xyz"
        frames, others = [fr for fr, k in zip(frames, kinds) if k == "xyz"], list(zip(frames, kinds))
    case = new_case("extended XYZ, %d atoms, %d frames%s" % (len(frames[0].ids), len(frames),
                                                           ", mixed with dumps and data files" if mixed else ""))
    style = rng.choice(["repr", "%.17g", "%.8f"])
    lines = []
    for fr in frames:
        lines.append(str(len(fr.ids)))
        lattice = " ".join(fmt(fr.hi[a] - fr.lo[a], style) if a == b else "0" for a in range(3) for b in range(3))
        pbc = " ".join("T" if f == "pp" else "F" for f in fr.flags)
        lines.append('Lattice="%s" Origin="%s" Properties=id:I:1:species:S:1:pos:R:3:radius:R:1:dir:R:3 '
                     'Timestep=%d pbc="%s"' % (lattice, " ".join(fmt(v, style) for v in fr.lo), fr.timestep, pbc))
        for i, p, r, d in zip(fr.ids, fr.pts, fr.rad, fr.dirs):
            lines.append("%d A %s %s %s" % (i, " ".join(fmt(v, style) for v in p), fmt(r, style),
                                             " ".join(fmt(v, style) for v in d)))
    if rng.random() < 0.1:
        k = rng.randrange(len(lines))
        lines[k] = lines[k][: rng.randrange(len(lines[k]) + 1)]
        case["note"] += "; line %d cut" % (k + 1)
    case["files"]["run.xyz"] = ("\n".join(lines) + "\n").encode()
    inputs = ["run.xyz"]
    if mixed:
        dumped = [fr for fr, k in others if k == "dump"]
        if dumped:
            case["files"]["rest.dump"] = plain_dump(dumped)
            inputs.append("rest.dump")
        for fr, k in others:
            if k == "data":
                name = "frame.%d.data" % fr.timestep
                case["files"][name] = data_file(fr, style)
                inputs.append(name)
        rng.shuffle(inputs)
    args = [rng.choice(["extents", "profile", "cells"])]
    if args[0] != "cells" or rng.random() < 0.5:
        args += ["--direction", "0", "0", "1"] if mixed else \
            rng.choice([["--orientation", "dirx,diry,dirz"], ["--direction", "0", "0", "1"]])
    if args[0] == "profile":
        args += ["--slices", str(rng.randint(1, 12))]
    out = rng.choice([[], ["-o", "out.tsv"], ["-o", "out.dump"], ["-o", "out.h5"], ["-o", "out.data", "--frames", "first"],
                      ["-o", "out.*.data"]])
    args += rng.choice([[], ["--threads", "2"]] + ([] if "--frames" in out else [["--frames", "last"]])) + out
    case["args"] = args + inputs
    return case


def thin_case(rng):
    """A periodic box with one side thinner than the others by 1e-3 to 1e-6."""
    lo = [0.0] * 3
    hi = [1.0, 1.0, 1.0]
    hi[rng.randrange(3)] = rng.choice([1e-5, 1e-4, 1e-3, 1e-6 * 1.5])
    n = rng.randint(5, 80)
    pts = centres(rng, lo, hi, n)
    fr = Frame(0, lo, hi, [rng.choice(["pp", "pp", "ff"]) for _ in range(3)], range(1, len(pts) + 1), pts,
               radii(rng, len(pts), lo, hi), rng)
    return dump_case(rng, [fr], "thin")


def lattice_frame(n, side, lo=0.0, shift=0.5, flags=("pp", "pp", "pp"), rng=None):
    """A cube of n^3 spheres at (i + shift) side / n, radius 0.2 side / n."""
    pts = [[lo + (i + shift) * side / n, lo + (j + shift) * side / n, lo + (k + shift) * side / n]
           for k in range(n) for j in range(n) for i in range(n)]
    return Frame(0, [lo] * 3, [lo + side] * 3, flags, range(1, len(pts) + 1), pts,
                 [0.2 * side / n] * len(pts), rng or random.Random(0))


def jittered_case(rng):
    """A simple cubic, body-centred or face-centred lattice in a walled, periodic or mixed box, every centre moved
    by up to 1e-13 to 1e-7 of the spacing: the ties between planes where the library's own cells go wrong."""
    kind = rng.choice(["sc", "bcc", "fcc"])
    basis = {"sc": [(0, 0, 0)], "bcc": [(0, 0, 0), (0.5, 0.5, 0.5)],
             "fcc": [(0, 0, 0), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)]}[kind]
    radius = {"sc": 0.5, "bcc": 0.433, "fcc": 0.3535}[kind]
    n = rng.randint(3, 6 if kind == "sc" else 4)
    spacing = rng.choice([1.0, 1.0, 0.001, rng.uniform(0.01, 10)])
    jitter = 10 ** rng.uniform(-13, -7)
    flags = rng.choice([["ff"] * 3, ["pp"] * 3, ["pp", "ff", "pp"], ["ff", "ff", "pp"]])
    pts = []
    for i in range(n):
        for j in range(n):
            for k in range(n):
                for b in basis:
                    pts.append([(c + o + 0.25 + rng.uniform(-jitter, jitter)) * spacing
                                for c, o in zip((i, j, k), b)])
    fr = Frame(0, [0.0] * 3, [n * spacing] * 3, flags, range(1, len(pts) + 1), pts, [radius * spacing] * len(pts),
               rng)
    case = new_case("%s lattice %d^3 moved by %.3g, flags %s" % (kind, n, jitter, " ".join(flags)))
    case["files"]["lattice.dump"] = plain_dump([fr])
    command = rng.choice(["cells", "cells", "neighbours", "profile"])
    case["args"] = [command, "lattice.dump"]
    if command == "cells":
        case["args"][1:1] = ["--columns", rng.choice(["volume,area,faces,neighbours", "volume,index,centroid,phi",
                                                      "volume,mean_width,minkowski,boundary"])]
    elif command == "profile":
        case["args"][1:1] = ["--slices", "4", "--direction", "0", "0", "1"]
    if rng.random() < 0.4:
        case["args"] += ["-o", "out.tsv"]
    # One case in four (drawn last, so that the other cases stay as they were)
    # the same lattice in a tilted box: tilts of whole spacings along
    # periodic axes, the lattice's own images.
    if rng.random() < 0.25:
        tilt = [0.0, 0.0, 0.0]
        for t, (a, b) in enumerate([(0, 1), (0, 2), (1, 2)]):
            if flags[a] == "pp" and flags[b] == "pp" and rng.random() < 0.6:
                tilt[t] = rng.choice([-1, 1, 2]) * spacing
        if any(tilt):
            case["files"]["lattice.dump"] = tilted_dump(fr, tilt)
            case["note"] += ", tilts %r %r %r" % tuple(tilt)
            case["tilted"] = True
    return case


def tilted_dump(fr, tilt):
    """The frame as a plain dump of a tilted box whose box (before the tilt) is fr's: the bounding box and tilts
    xy xz yz as LAMMPS writes them."""
    xy, xz, yz = tilt
    lo = [fr.lo[0] + min(0.0, xy, xz, xy + xz), fr.lo[1] + min(0.0, yz), fr.lo[2]]
    hi = [fr.hi[0] + max(0.0, xy, xz, xy + xz), fr.hi[1] + max(0.0, yz), fr.hi[2]]
    lines = ["ITEM: TIMESTEP", str(fr.timestep), "ITEM: NUMBER OF ATOMS", str(len(fr.ids)),
             "ITEM: BOX BOUNDS xy xz yz " + " ".join(fr.flags)]
    lines += ["%r %r %r" % (lo[a], hi[a], tilt[a]) for a in range(3)]
    lines.append("ITEM: ATOMS id type x y z radius")
    lines += ["%d 1 %r %r %r %r" % (i, p[0], p[1], p[2], r) for i, p, r in zip(fr.ids, fr.pts, fr.rad)]
    return ("\n".join(lines) + "\n").encode()


def plain_dump(frames):
    """The frames as a plain dump of id type x y z radius, every number as Python writes it."""
    lines = []
    for fr in frames:
        lines += ["ITEM: TIMESTEP", str(fr.timestep), "ITEM: NUMBER OF ATOMS", str(len(fr.ids)),
                  "ITEM: BOX BOUNDS " + " ".join(fr.flags)]
        lines += ["%r %r" % (fr.lo[a], fr.hi[a]) for a in range(3)]
        lines.append("ITEM: ATOMS id type x y z radius")
        lines += ["%d 1 %r %r %r %r" % (i, p[0], p[1], p[2], r) for i, p, r in zip(fr.ids, fr.pts, fr.rad)]
    return ("\n".join(lines) + "\n").encode()


def upper_bound_frame(rng, side, n=40, radius=0.5):
    """n spheres at random in a periodic box of the given sides, one exactly on an upper bound."""
    pts = [[rng.random() * side[a] for a in range(3)] for _ in range(n)]
    a = rng.choice([2, 2, 0, 1])
    pts[rng.randrange(n)][a] = side[a]
    return Frame(0, [0.0] * 3, side, ["pp"] * 3, range(1, n + 1), pts, [radius] * n, rng)


def ulp_below_case(rng, hi, n=60, radius=0.5, axis=2):
    """A particle file in --box 0 hi, one centre one ulp below the upper bound of an axis."""
    pts = [[rng.random() * hi[a] for a in range(3)] for _ in range(n)]
    pts[rng.randrange(n)][axis] = math.nextafter(hi[axis], 0)
    case = new_case("particle file, %d particles, one centre one ulp below the upper %s bound"
                    % (n, "xyz"[axis]))
    case["files"]["packing.txt"] = "".join("%d %r %r %r %r\n" % (i + 1, p[0], p[1], p[2], radius)
                                           for i, p in enumerate(pts)).encode()
    case["args"] = ["extents", "--box", "0", repr(hi[0]), "0", repr(hi[1]), "0", repr(hi[2]),
                    "--direction", "0", "0", "1", "packing.txt"]
    return case


# Boxes in which a centre on the upper bound, or one ulp below it, has been
# filed into different blocks by the ranks and by one process.
UPPER_BOX = [11.549983386873654, 13.425169748294142, 13.206553732293703]
ULP_BOX = [12.284244401230069, 16.844223161573847, 18.851547150733904]


def template_case(rng):
    """Shapes that have tripped the ranks before, with random sizes."""
    kind = rng.choice(["lattice", "upper", "ulp", "fault-order", "thin"])
    if kind == "lattice":
        n, side = rng.choice([(9, 0.7), (rng.randint(3, 9), rng.choice([0.7, 1.0, rng.uniform(0.1, 20)]))])
        fr = lattice_frame(n, side, lo=rng.choice([0.0, 0.0, -side / 2]), shift=rng.choice([0.5, 0.5, 0.0]),
                           flags=rng.choice([["pp"] * 3, ["pp", "pp", "ff"], ["ff"] * 3]), rng=rng)
        case = new_case("lattice %d^3, side %r, flags %s" % (n, side, " ".join(fr.flags)))
        case["files"]["lattice.dump"] = plain_dump([fr])
        case["args"] = [rng.choice(["extents", "profile"]), "--direction", "0", "0", "1", "lattice.dump"]
        if case["args"][0] == "profile":
            case["args"][1:1] = ["--slices", "4"]
        if rng.random() < 0.4:
            case["args"] += ["-o", "out.tsv"]
        return case
    if kind == "upper":
        side = rng.choice([UPPER_BOX, [rng.uniform(5, 20) for _ in range(3)]])
        fr = upper_bound_frame(rng, side, n=rng.randint(10, 80))
        case = new_case("periodic box, one centre on an upper bound")
        case["files"]["upper.dump"] = plain_dump([fr])
        case["args"] = ["extents", "--direction", "0", "0", "1", "upper.dump"]
        return case
    if kind == "ulp":
        if rng.random() < 0.5:
            return ulp_below_case(rng, ULP_BOX, n=rng.randint(10, 100))
        return ulp_below_case(rng, [rng.uniform(5, 20) for _ in range(3)], n=rng.randint(10, 100),
                              axis=rng.randrange(3))
    if kind == "fault-order":
        case = new_case("a bad orientation file and an input that cannot be read")
        case["files"]["dirs.txt"] = b"1 0 0 1\n1 0 1 0\nx y z\n"
        which = rng.choice(["missing", "directory", "broken"])
        if which == "directory":
            case["dirs"].append("adir")
            inputs = ["adir"]
        elif which == "broken":
            case["files"]["run.dump"] = b"ITEM: TIMESTEP\nx\n"
            inputs = ["run.dump"]
        else:
            inputs = ["missing.dump"]
        case["args"] = ["extents", "--orientation-file", "dirs.txt"] + inputs
        return case
    return thin_case(rng)


def generate(seed, tilted=False):
    """The case of a seed: with `tilted`, a dump of tilted frames. One dump
    case in five is tilted anyway, decided apart from the case's own draws
    (the seeds of the others give the cases they always gave)."""
    tilted = tilted or random.Random(-1 - seed).random() < 0.2
    rng = random.Random(seed)
    r = rng.random()
    if tilted:
        r = max(r, 0.31)
    if r < 0.12:
        case = template_case(rng)
    elif r < 0.14:
        case = jittered_case(rng)
    elif r < 0.16:
        case = thin_case(rng)
    elif r < 0.27:
        case = particles_case(rng, random_frames(rng)[:1])
    elif r < 0.31:
        case = xyz_case(rng, random_frames(rng))
    else:
        frames = random_frames(rng, tilted=tilted)
        mode = rng.choices(["one", "pieces", "several", "stdin", "steps"], [60, 12, 11, 9, 8])[0]
        if mode == "several" and len(frames) < 2:
            mode = "one"
        case = dump_case(rng, frames, mode)
    case["seed"] = seed
    return case


def handmade():
    """The named cases of the corpus that are written by hand, not found."""
    cases = {}
    case = new_case("9x9x9 lattice at (i+0.5)L/9 in a periodic cube L = 0.7, radius 0.2L/9")
    case["files"]["lattice.dump"] = plain_dump([lattice_frame(9, 0.7)])
    case["args"] = ["extents", "--direction", "0", "0", "1", "lattice.dump"]
    cases["periodic-lattice-9"] = case

    side = UPPER_BOX
    rng = random.Random(40)
    pts = [[rng.random() * side[a] for a in range(3)] for _ in range(40)]
    pts[17][2] = side[2]
    case = new_case("40 spheres of radius 0.5 in a periodic box, sphere 18 exactly on the upper z bound")
    case["files"]["upper.dump"] = plain_dump([Frame(0, [0.0] * 3, side, ["pp"] * 3, range(1, 41), pts,
                                                    [0.5] * 40, rng)])
    case["args"] = ["extents", "--direction", "0", "0", "1", "upper.dump"]
    cases["periodic-centre-on-upper-z"] = case

    case = ulp_below_case(random.Random(18), ULP_BOX)
    cases["box-centre-ulp-below-upper-z"] = case

    rng = random.Random(5)
    hi = [1e-5, 1.0, 1.0]
    pts = [[rng.random() * hi[a] for a in range(3)] for _ in range(40)]
    case = new_case("40 spheres of radius 0.01 in a periodic box 1e-5 x 1 x 1")
    case["files"]["thin.dump"] = plain_dump([Frame(0, [0.0] * 3, hi, ["pp"] * 3, range(1, 41), pts, [0.01] * 40,
                                                   rng)])
    case["args"] = ["extents", "--direction", "0", "0", "1", "thin.dump"]
    cases["thin-periodic-box"] = case

    case = new_case("a malformed orientation record and an input that does not exist")
    case["files"]["dirs.txt"] = b"1 0 0 1\n1 0 1 0\nx y z\n"
    case["args"] = ["extents", "--orientation-file", "dirs.txt", "missing.dump"]
    cases["bad-orientation-file-missing-input"] = case

    case = new_case("a good run whose standard output is /dev/full")
    case["files"]["lattice.dump"] = plain_dump([lattice_frame(4, 1.0)])
    case["args"] = ["extents", "--direction", "1", "0", "0", "lattice.dump"]
    case["stdout"] = "full"
    cases["stdout-dev-full"] = case

    case = new_case("a VTK series of three frames, and the last frame's cells beside a table")
    frames = [lattice_frame(4, 1.0, shift=shift) for shift in (0.5, 0.4, 0.3)]
    for k, fr in enumerate(frames):
        fr.timestep = 100 * (k + 1)
    case["files"]["lattice.dump"] = plain_dump(frames)
    case["args"] = ["cells", "--frames", "last", "--cells-vtk", "cells.vtu", "-o", "out.tsv", "lattice.dump"]
    cases["cells-vtk-beside-table"] = case
    series = dict(case, files=dict(case["files"]), args=["profile", "--direction", "0", "0", "1", "-o", "series.vtp",
                                                         "lattice.dump"])
    series["note"] = "a VTK series of three frames"
    cases["vtk-series"] = series

    rng = random.Random(6)
    hi = [1.0, 1.0, 2e-6]
    pts = [[rng.random() * hi[a] for a in range(3)] for _ in range(50)]
    case = new_case("50 spheres in a box 1 x 1 x 2e-6, periodic along z: refused, too thin")
    case["files"]["thin.dump"] = plain_dump([Frame(0, [0.0] * 3, hi, ["ff", "ff", "pp"], range(1, 51), pts,
                                                   [0.01] * 50, rng)])
    case["args"] = ["cells", "thin.dump"]
    cases["thinner-periodic-box"] = case

    rng = random.Random(7)
    pts = [[rng.random() for _ in range(3)] for _ in range(21)]
    case = new_case("20 spheres and one of radius 1e8 in a periodic unit box: refused, too large")
    case["files"]["huge.dump"] = plain_dump([Frame(0, [0.0] * 3, [1.0] * 3, ["pp"] * 3, range(1, 22), pts,
                                                   [0.05] * 20 + [1e8], rng)])
    case["args"] = ["cells", "huge.dump"]
    cases["huge-radius-periodic"] = case

    case = new_case("a simple cubic lattice 6^3 moved by 1e-10, periodic: every cell exact")
    fr = lattice_frame(6, 6.0)
    fr.rad = [0.5] * len(fr.ids)
    moved = random.Random(8)
    fr.pts = [[c + moved.uniform(-1e-10, 1e-10) for c in p] for p in fr.pts]
    case["files"]["lattice.dump"] = plain_dump([fr])
    case["args"] = ["neighbours", "--columns", "area,distance", "lattice.dump"]
    cases["moved-lattice"] = case
    for name, case in cases.items():
        case["name"] = name
        case["seed"] = None
    return cases


# ---------------------------------------------------------------------------
# Running

class Result:
    def __init__(self):
        self.status = None
        self.stdout = b""
        self.stderr = b""
        self.files = {}  # relative path -> bytes (None for a directory)
        self.hang = False
        self.seconds = 0.0


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def kill_tree(proc):
    """Ends a timed-out run: its process group and every process it started."""
    pids = descendants(proc.pid)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if sig == signal.SIGTERM:
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass


def snapshot(root):
    files = {}
    for base, dirs, names in os.walk(root):
        for d in dirs:
            files[os.path.relpath(os.path.join(base, d), root) + "/"] = None
        for n in names:
            path = os.path.join(base, n)
            rel = os.path.relpath(path, root)
            try:
                with open(path, "rb") as f:
                    files[rel] = f.read()
            except OSError as e:
                files[rel] = ("unreadable: %s" % e).encode()
    return files


def materialise(case, where):
    os.makedirs(where)
    for d in case.get("dirs", []):
        os.makedirs(os.path.join(where, d), exist_ok=True)
    for name, data in case["files"].items():
        with open(os.path.join(where, name), "wb") as f:
            f.write(data)


def run(command, case, where, timeout):
    materialise(case, where)
    env = dict(os.environ)
    env.update(MPI_ENVIRONMENT)
    env.update(case.get("env", {}))
    res = Result()
    stdout = open("/dev/full", "wb") if case.get("stdout") == "full" else subprocess.PIPE
    stdin = subprocess.PIPE if case.get("stdin") is not None else subprocess.DEVNULL
    start = time.monotonic()
    try:
        proc = subprocess.Popen(command, cwd=where, env=env, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            out, err = proc.communicate(input=case.get("stdin"), timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_tree(proc)
            out, err = proc.communicate()
            res.hang = True
    finally:
        if stdout is not subprocess.PIPE:
            stdout.close()
    res.seconds = time.monotonic() - start
    res.status, res.stdout, res.stderr = proc.returncode, out or b"", err or b""
    res.files = snapshot(where)
    return res


DASHES = re.compile(rb"^-{20,}\s*$")
HOST_PREFIX = re.compile(rb"^\[[^\]\s]+:\d+\]")


def without_mpirun_notices(err):
    """Standard error less what mpirun prints itself: blocks between lines of dashes,
    lines that start with 'mpirun' or with a '[host:pid]' tag. Our own lines
    ('feret: ...') are kept wherever they fall."""
    kept, notice = [], False
    for line in err.splitlines(keepends=True):
        if line.startswith(b"feret: "):
            kept.append(line)
        elif DASHES.match(line):
            notice = not notice
        elif notice or line.startswith(b"mpirun") or HOST_PREFIX.match(line):
            continue
        else:
            kept.append(line)
    return b"".join(kept)


def text_of(data):
    """Bytes as text for a diff, gunzipped first when they are gzip."""
    if data is None:
        return "(directory)\n"
    if data[:2] == b"\x1f\x8b":
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError):
            pass
    return data.decode("utf-8", "replace")


def same_file(a, b):
    """Whether two runs left the same file: the same bytes, or gzip data that
    decompresses whole to the same bytes."""
    if a == b:
        return True
    if a is None or b is None or a[:2] != b"\x1f\x8b" or b[:2] != b"\x1f\x8b":
        return False
    try:
        return gzip.decompress(a) == gzip.decompress(b)
    except (OSError, EOFError):
        return False


def short_diff(a, b, label_a, label_b, context=2, most=14):
    """A unified diff of the first few lines that differ."""
    la, lb = a.splitlines(keepends=True), b.splitlines(keepends=True)
    i = 0
    while i < len(la) and i < len(lb) and la[i] == lb[i]:
        i += 1
    lo = max(0, i - context)
    window_a, window_b = la[lo:i + 6], lb[lo:i + 6]
    lines = list(difflib.unified_diff(window_a, window_b, label_a, label_b, n=context))
    out = []
    for line in lines[:most]:
        line = line.rstrip("\n")
        out.append("    " + (line if len(line) < 220 else line[:220] + "..."))
    if lo:
        out.insert(2, "    (from line %d)" % (lo + 1))
    return "\n".join(out)


def compare(plain, ranked, p):
    """The streams in which a run on p ranks differs from the plain one: [(kind, detail)]."""
    if ranked.hang:
        return [("hang", "no end after the timeout (plain run: %.1f s, status %s)" % (plain.seconds, plain.status))]
    found = []
    if plain.status != ranked.status:
        found.append(("status", "plain %s, mpirun -np %d %s" % (plain.status, p, ranked.status)))
    err = without_mpirun_notices(ranked.stderr)
    if err != plain.stderr:
        found.append(("stderr", short_diff(plain.stderr.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
                                           "plain", "np%d" % p)))
    if ranked.stdout != plain.stdout:
        found.append(("stdout", short_diff(text_of(plain.stdout), text_of(ranked.stdout), "plain", "np%d" % p)))
    names_a, names_b = set(plain.files), set(ranked.files)
    if names_a != names_b:
        found.append(("files", "only plain: %s; only np%d: %s" % (sorted(names_a - names_b) or "-", p,
                                                                 sorted(names_b - names_a) or "-")))
    for name in sorted(names_a & names_b):
        if not same_file(plain.files[name], ranked.files[name]):
            found.append(("output", name + ":\n" + short_diff(text_of(plain.files[name]),
                                                               text_of(ranked.files[name]), "plain/" + name,
                                                               "np%d/" % p + name)))
    return found


NUMBER = re.compile(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def signature(diffs, plain, ranked):
    """What kind of mismatch this is, numbers and quoted text left out, so that
    one fault is saved once: the first line of standard error the ranks print
    and one process does not (or the reverse), else the streams that differ."""
    if any(kind == "hang" for kind, _ in diffs):
        return "hang"
    err = without_mpirun_notices(ranked.stderr).decode("utf-8", "replace").splitlines()
    mine = plain.stderr.decode("utf-8", "replace").splitlines()
    extra = next((line for line in err if line not in mine), None)
    missing = next((line for line in mine if line not in err), None)
    if extra is not None or missing is not None:
        line = extra if extra is not None else "without: " + missing
        line = NUMBER.sub("#", re.sub(r"'[^']*'", "'S'", line))
        return re.sub(r"^feret: [^:]*: line #", "feret: F: line #", line)
    kinds = "+".join(sorted(set(kind for kind, _ in diffs)))
    return kinds + ("|status %s/%s" % (plain.status, ranked.status) if plain.status != ranked.status else "")


def binary_state(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_mtime_ns, st.st_size, st.st_ino) if os.access(path, os.X_OK) else None


class Runner:
    def __init__(self, feret, mpirun, ranks, timeout, keep):
        self.feret, self.mpirun, self.ranks, self.timeout, self.keep = feret, mpirun, ranks, timeout, keep
        self.mpirun_runs = 0
        self.seconds = 0.0

    def settled_binary(self):
        """Waits until the binary is in place and has not changed for two seconds (a build may be relinking it)."""
        waited = 0
        while True:
            before = binary_state(self.feret)
            time.sleep(0.5 if waited == 0 else 2)
            if before is not None and before == binary_state(self.feret):
                return before
            waited += 1
            if waited == 1:
                print("(waiting for %s to settle)" % self.feret, flush=True)
            if waited > 600:
                raise SystemExit("%s did not settle" % self.feret)

    def check(self, case, ranks=None, label=None):
        """Runs the case plainly and on each number of ranks; returns (plain, [(p, diffs, result)]).
        A case during which the binary changed is run again."""
        while True:
            state = binary_state(self.feret) or self.settled_binary()
            try:
                outcome = self.check_once(case, ranks, label)
            except OSError as e:
                if e.errno not in (errno.EACCES, errno.ENOENT, errno.ETXTBSY, errno.ENOEXEC):
                    raise
                outcome = None  # the binary was being written
            if outcome is not None and binary_state(self.feret) == state:
                return outcome
            self.settled_binary()

    def check_once(self, case, ranks, label):
        top = tempfile.mkdtemp(prefix="feret-fuzz-")
        start = time.monotonic()
        try:
            plain = self.run_plain(case, top)
            found = []
            if plain.hang:
                found.append((1, [("hang", "the plain run did not end within the timeout")], plain))
            else:
                for p in ranks or self.ranks:
                    res = self.run_ranked(case, top, p)
                    diffs = compare(plain, res, p)
                    if diffs and not res.hang and res.status < 0:
                        # mpirun itself ended by a signal that was not ours (seen once, on
                        # a job a rank ended at once): the launcher's, unless it recurs.
                        again = self.run_ranked(case, top, p, "-again")
                        if not compare(plain, again, p):
                            print("(np%d: mpirun ended by signal %d, its rerun agreed)" % (p, -res.status),
                                  flush=True)
                            continue
                    if diffs:
                        found.append((p, diffs, res))
                        if res.hang:
                            break
            if found and self.keep and label:
                dest = os.path.join(self.keep, label)
                shutil.rmtree(dest, ignore_errors=True)
                shutil.copytree(top, dest, symlinks=True)
                with open(os.path.join(dest, "case.json"), "w") as f:
                    json.dump(to_json(case), f, indent=1)
            return plain, found
        finally:
            self.seconds += time.monotonic() - start
            shutil.rmtree(top, ignore_errors=True)

    def run_plain(self, case, top):
        res = run([self.feret] + case["args"], case, os.path.join(top, "plain"), self.timeout)
        save_streams(top, "plain", res)
        return res

    def run_ranked(self, case, top, p, suffix=""):
        self.mpirun_runs += 1
        where = os.path.join(top, "np%d%s" % (p, suffix))
        res = run([self.mpirun, "--oversubscribe", "-np", str(p), self.feret] + case["args"], case, where,
                  self.timeout)
        save_streams(top, "np%d%s" % (p, suffix), res)
        return res


def save_streams(top, name, res):
    for stream in ("stdout", "stderr"):
        with open(os.path.join(top, "%s.%s" % (name, stream)), "wb") as f:
            f.write(getattr(res, stream))


# ---------------------------------------------------------------------------
# Corpus

def encode(data):
    if data is None:
        return None
    if data[:2] != b"\x1f\x8b":
        try:
            return {"text": data.decode("utf-8")}
        except UnicodeDecodeError:
            pass
    return {"base64": base64.b64encode(data).decode()}


def decode(entry):
    if entry is None:
        return None
    if "text" in entry:
        return entry["text"].encode("utf-8")
    return base64.b64decode(entry["base64"])


def to_json(case):
    out = {k: v for k, v in case.items() if k not in ("files", "stdin")}
    out["stdin"] = encode(case.get("stdin"))
    out["files"] = {name: encode(data) for name, data in case["files"].items()}
    return out


def from_json(obj):
    case = dict(obj)
    case["stdin"] = decode(obj.get("stdin"))
    case["files"] = {name: decode(e) for name, e in obj.get("files", {}).items()}
    case.setdefault("dirs", [])
    case.setdefault("env", {})
    case.setdefault("stdout", "pipe")
    return case


def load_corpus(directory):
    cases = []
    if not os.path.isdir(directory):
        return cases
    for name in sorted(os.listdir(directory)):
        if name.endswith(".json"):
            with open(os.path.join(directory, name)) as f:
                case = from_json(json.load(f))
            case.setdefault("name", name[:-5])
            cases.append(case)
    return cases


def save_case(directory, case):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, case["name"] + ".json")
    with open(path, "w") as f:
        json.dump(to_json(case), f, indent=1, sort_keys=True)
        f.write("\n")
    return path


# ---------------------------------------------------------------------------
# Shrinking: fewer atoms while the mismatch stays the same

def atom_blocks(lines):
    """(count line index, first atom line, end) of each frame of a dump's lines."""
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].startswith(b"ITEM: NUMBER OF ATOMS") and i + 1 < len(lines):
            count = i + 1
            j = count + 1
            while j < len(lines) and not lines[j].startswith(b"ITEM: ATOMS"):
                j += 1
            k = j + 1
            while k < len(lines) and not lines[k].startswith(b"ITEM:"):
                k += 1
            blocks.append((count, j + 1, k))
            i = k
        else:
            i += 1
    return blocks


def thin_out(data, rng):
    """The input with about half its atom lines (dump) or records (particle file) gone; None if too small."""
    packed = data[:2] == b"\x1f\x8b"
    if packed:
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError):
            return None
    lines = data.splitlines(keepends=True)
    if any(line.startswith(b"ITEM:") for line in lines[:40]):
        blocks = atom_blocks(lines)
        if not blocks or max(end - first for _, first, end in blocks) < 6:
            return None
        out, at = [], 0
        for count, first, end in blocks:
            out += lines[at:count]
            keep = [line for line in lines[first:end] if rng.random() < 0.5 or not line.strip()]
            try:
                n = int(lines[count]) - (end - first) + len(keep)
                eol = lines[count][len(lines[count].rstrip(b"\r\n")):]
                out.append(str(n).encode() + eol)
            except ValueError:
                out.append(lines[count])
            out += lines[count + 1:first] + keep
            at = end
        out += lines[at:]
    else:
        if len(lines) < 6:
            return None
        out = [line for line in lines if rng.random() < 0.5]
    data = b"".join(out)
    return gz(data) if packed else data


def reads_stdin_as_input(args):
    return any(a == "-" and (k == 0 or args[k - 1] != "--orientation-file") for k, a in enumerate(args))


def shrink(runner, case, p, sig, attempts=8):
    """Drops atoms at random while the same mismatch shows on p ranks."""
    rng = random.Random(case.get("seed") or 0)
    names = [n for n in case["files"] if not n.startswith("dirs.txt") and n != "keep.tsv"]
    for _ in range(attempts):
        trial = dict(case)
        trial["files"] = dict(case["files"])
        changed = False
        for name in names:
            thinner = thin_out(case["files"][name], rng)
            if thinner is not None:
                trial["files"][name] = thinner
                changed = True
        if case.get("stdin") is not None and reads_stdin_as_input(case["args"]):
            thinner = thin_out(case["stdin"], rng)
            if thinner is not None:
                trial["stdin"] = thinner
                changed = True
        if not changed:
            break
        plain, found = runner.check(trial, ranks=[p])
        if found and signature(found[0][1], plain, found[0][2]) == sig:
            case = trial
    return case


# ---------------------------------------------------------------------------
# Reports

def describe(case):
    sizes = ", ".join("%s (%d bytes)" % (n, len(d)) for n, d in sorted(case["files"].items()))
    if case.get("stdin") is not None:
        sizes += "%sstandard input (%d bytes)" % (", " if sizes else "", len(case["stdin"]))
    extra = ""
    if case.get("env"):
        extra += " with " + " ".join("%s=%s" % kv for kv in sorted(case["env"].items()))
    if case.get("stdout") == "full":
        extra += " > /dev/full"
    return "feret %s%s [%s]" % (" ".join(quote(a) for a in case["args"]), extra, sizes or "no files")


def quote(arg):
    return arg if re.fullmatch(r"[\w./%:,+=-]+", arg) else "'" + arg.replace("'", "'\\''") + "'"


def report(title, case, found):
    lines = ["MISMATCH %s: %s" % (title, describe(case)), "  (%s)" % case.get("note", "")]
    for p, diffs, _ in found:
        lines.append("  np%d differs in %s" % (p, ", ".join(k for k, _ in diffs)))
    p, diffs, _ = found[0]
    for kind, detail in diffs:
        lines.append("  np%d %s: %s" % (p, kind, detail if "\n" not in detail else ""))
        if "\n" in detail:
            lines.append(detail)
    print("\n".join(lines), flush=True)


# ---------------------------------------------------------------------------
# Main

def fuzz(opts, runner):
    known = {}
    for case in load_corpus(opts.corpus):
        if case.get("signature"):
            known[case["signature"]] = case["name"]
    passed = failed = cases = refused = 0
    start = time.monotonic()
    last_progress = start
    base = opts.seed if opts.seed is not None else random.SystemRandom().randrange(10 ** 9)
    limit = opts.cases if opts.cases is not None else (None if opts.minutes is not None else 200)
    print("fuzzing from seed %d (ranks %s)" % (base, ",".join(map(str, runner.ranks))), flush=True)
    while limit is None or cases < limit:
        if opts.minutes is not None and time.monotonic() - start >= opts.minutes * 60:
            break
        seed = base + cases
        case = jittered_case(random.Random(seed)) if opts.lattices else generate(seed, opts.tilted)
        case.setdefault("seed", seed)
        cases += 1
        plain, found = runner.check(case, label="seed-%d" % seed)
        if opts.lattices and plain.status != 0:
            refused += 1
            print("seed %d: %s refused: %s" % (seed, case["note"], text_of(plain.stderr).strip()), flush=True)
        if not found:
            passed += 1
        else:
            failed += 1
            p, diffs, res = found[0]
            sig = signature(diffs, plain, res)
            if sig in known:
                print("seed %d: np%d %s, as corpus entry %s" % (seed, p, "+".join(k for k, _ in diffs), known[sig]),
                      flush=True)
            else:
                report("seed %d" % seed, case, found)
                small = shrink(runner, case, p, sig) if not res.hang else case
                small["name"] = "seed-%d" % seed
                small["signature"] = sig
                small["found_on_ranks"] = [q for q, _, _ in found]
                known[sig] = small["name"]
                print("  saved as %s" % save_case(opts.corpus, small), flush=True)
        now = time.monotonic()
        if now - last_progress > 120:
            last_progress = now
            print("... %d cases, %d failed, %.1f min" % (cases, failed, (now - start) / 60), flush=True)
    elapsed = time.monotonic() - start
    print("%d cases, %d mpirun runs, %.1f s a case" % (cases, runner.mpirun_runs, elapsed / max(cases, 1)))
    print("%d passed, %d failed" % (passed, failed))
    if opts.lattices:
        print("%d refused by the plain run" % refused)
    return 1 if failed or refused else 0


# Every per-cell column of feret cells, and every column of feret neighbours.
ALL_CELL_COLUMNS = ["volume", "area", "faces", "neighbours", "phi", "index", "centroid", "mean_width", "min_width",
                    "max_width", "minkowski", "beta", "boundary", "solid", "phi_solid", "x", "y", "z", "radius",
                    "boundary_distance", "lower", "upper"] + MINKOWSKI_COLUMNS
ALL_NEIGHBOUR_COLUMNS = ["area", "distance", "normal", "gap", "image"]


def sweep(opts):
    """Moved lattices (jittered_case's, tilted boxes among them), each measured in one process by feret cells with
    every column and by feret neighbours with every column: every run must succeed (the self-checks pass)."""
    import concurrent.futures
    base = opts.seed if opts.seed is not None else random.SystemRandom().randrange(10 ** 9)
    count = opts.cases if opts.cases is not None else 1000
    commands = [["cells", "--direction", "0", "0", "1", "--columns", ",".join(ALL_CELL_COLUMNS)],
                ["neighbours", "--columns", ",".join(ALL_NEIGHBOUR_COLUMNS)]]

    def one(seed):
        case = jittered_case(random.Random(seed))
        faults = []
        top = tempfile.mkdtemp(prefix="feret-sweep-")
        try:
            for args in commands:
                case["args"] = args + ["lattice.dump"]
                res = run([opts.feret] + case["args"], case, os.path.join(top, args[0]), opts.timeout)
                if res.status != 0 or res.hang:
                    faults.append("seed %d: %s: %s: %s" % (seed, case["note"], args[0],
                                                           "hang" if res.hang else text_of(res.stderr).strip()))
        finally:
            shutil.rmtree(top, ignore_errors=True)
        return case, faults

    kinds = {}
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        for case, faults in pool.map(one, range(base, base + count)):
            note = case["note"]
            flags = note.split("flags ")[1].split(",")[0].split()
            box = "periodic" if flags == ["pp"] * 3 else "walled" if flags == ["ff"] * 3 else "mixed"
            kind = note.split(" moved")[0] + ", " + box + (", tilted" if case.get("tilted") else "")
            kinds[kind] = kinds.get(kind, 0) + 1
            for f in faults:
                print(f, flush=True)
            failed += bool(faults)
    print("sweep from seed %d: %d lattices, %d runs, %d lattices with a failed run" %
          (base, count, count * len(commands), failed))
    for kind in sorted(kinds):
        print("  %s: %d" % (kind, kinds[kind]))
    return 1 if failed else 0


def replay(opts, runner):
    passed = failed = 0
    cases = load_corpus(opts.corpus)
    if not cases:
        print("no case in %s" % opts.corpus)
        return 1
    for case in cases:
        plain, found = runner.check(case, label=case["name"])
        if found:
            failed += 1
            report(case["name"], case, found)
        else:
            passed += 1
            print("%s: same bytes on %s ranks" % (case["name"], ",".join(map(str, runner.ranks))), flush=True)
    print("%d cases, %d mpirun runs" % (len(cases), runner.mpirun_runs))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description="plain feret against feret under mpirun, on random cases")
    parser.add_argument("--feret", required=True, help="the feret binary (built with FERET_MPI)")
    parser.add_argument("--mpirun", default=shutil.which("mpirun") or "mpirun")
    parser.add_argument("--seed", type=int, help="first seed (case k uses seed + k); default: random")
    parser.add_argument("--cases", type=int, help="number of cases (default 200 unless --minutes)")
    parser.add_argument("--minutes", type=float, help="stop starting cases after this many minutes")
    parser.add_argument("--ranks", default="2,3,4", help="numbers of ranks, comma-separated")
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    parser.add_argument("--replay", action="store_true", help="run the corpus's cases instead of new ones")
    parser.add_argument("--keep", help="copy the directories of mismatching runs here")
    parser.add_argument("--timeout", type=float, default=60, help="seconds a run may take (default 60)")
    parser.add_argument("--lattices", action="store_true",
                        help="every case a moved lattice (jittered_case), and a plain run that fails is counted")
    parser.add_argument("--tilted", action="store_true", help="every case a dump of tilted (triclinic) frames")
    parser.add_argument("--sweep", action="store_true",
                        help="moved lattices in one process, every column of cells and neighbours, no mpirun: "
                             "every run must succeed (--cases, default 1000)")
    parser.add_argument("--jobs", type=int, default=4, help="runs at once for --sweep (default 4)")
    parser.add_argument("--add-handmade", action="store_true",
                        help="write the hand-made cases into the corpus and exit")
    opts = parser.parse_args()
    if opts.add_handmade:
        for case in handmade().values():
            print(save_case(opts.corpus, case))
        return 0
    opts.feret = os.path.abspath(opts.feret)
    if opts.sweep:
        return sweep(opts)
    ranks = [int(r) for r in opts.ranks.split(",") if r.strip()]
    if opts.keep:
        os.makedirs(opts.keep, exist_ok=True)
    runner = Runner(opts.feret, opts.mpirun, ranks, opts.timeout, opts.keep and os.path.abspath(opts.keep))
    return replay(opts, runner) if opts.replay else fuzz(opts, runner)


if __name__ == "__main__":
    sys.exit(main())

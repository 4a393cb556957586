#!/usr/bin/python3
"""feret cells against the voro++ command line, cell by cell.

The first frame of each bundled dump is handed to Debian's `voro++` program
as a file of records "id x y z r" (radical tessellation, -r), in the dump's
box, periodic along the dump's `pp` axes and walled along the others. Its
custom output gives every cell's volume, surface area, faces, the neighbour
ID and the number of edges of each face, the face areas and the centroid;
`feret cells` is run on the same frame and each particle's row is compared
with the cell of the same ID.

The frame is handed over scaled by the power of two that brings the box's
longest side into [1, 2). Voro++ decides whether a vertex lies on a cutting
plane with absolute tolerances, which are not small next to cells a few
millimetres across given in metres: there a cell depends on the order of the
cuts (the library's block grid) by up to some 1e-7 of its volume, more than
the command line's printed digits resolve. Scaling by a power of two is
exact both ways; feret's values are scaled into that frame (exactly) and
compared there.

Tolerances. voro++ prints every number with printf's %g, six significant
digits, and its custom format has no way to ask for more. A printed value
is the exact one rounded to six digits, so volume, area and each centroid
component must lie within half a unit of the sixth digit of the printed
value, plus 1e-9 of the value for the two tessellations' own rounding, plus
1e-12 of the box's longest side for centroid components that are close to
zero. Counts (faces, neighbours, n3 ... n10) must agree exactly, except where
a face so small that either program may keep or lose it (area below 1e-9 of
the cell's surface area) explains the difference: any count of a cell with
such a face in voro++'s output, and the face orders (n3 ... n10) of the cells
next to it, whose faces gain or lose the tiny face's edges. Such cells are
counted and reported. feret prints no face areas, so a tiny face that feret
keeps and voro++ loses is not told apart from a real fault: it fails, with
the cell named. feret's volumes must sum to the box's volume to 1e-9,
voro++'s to its printed precision.

Exit status: 0 when everything agrees, 1 on any difference, 77 (skipped)
when `voro++` is not on PATH.

    voro_cli_check.py --feret build/bin/feret --examples examples --work /tmp/voro_cli

Standard library only.
"""

import argparse
import math
import os
import shutil
import subprocess
import sys

SKIP = 77

# The dumps and the frame of each that is compared: feret is told to take
# the first frame, and the converter below reads only the first.
CASES = [
    ("poured5k.dump", ["--frames", "first"]),
    ("periodic.dump", ["--frames", "first"]),
]

INDEX_ORDERS = range(3, 11)  # feret's n3 ... n10
FERET_COLUMNS = "volume,area,faces,neighbours,index,centroid"
INDEX_COLUMNS = ["n%d" % k for k in INDEX_ORDERS]
COUNT_COLUMNS = ["faces", "neighbours"] + INDEX_COLUMNS
CENTROID_COLUMNS = ["cx", "cy", "cz"]
REAL_COLUMNS = ["volume", "area"] + CENTROID_COLUMNS
DIMENSION = {"volume": 3, "area": 2, "cx": 1, "cy": 1, "cz": 1}

# Cell by cell: ID, volume, total surface area, number of faces, centroid
# relative to the particle, then per face its number of edges, its
# neighbour's ID (walls are negative) and its area. Fields are split on '|'.
VORO_FORMAT = "%i|%v|%F|%s|%c|%a|%n|%f"

TINY_FACE = 1e-9          # of the cell's surface area
OWN_ROUNDING = 1e-9       # relative, the two tessellations' own rounding
CENTROID_FLOOR = 1e-12    # of the box's longest side
FERET_VOLUME_SUM = 1e-9   # relative to the box's volume
PRINTED_DIGITS = 6        # %g


class Frame:
    def __init__(self, timestep, bounds, periodic, particles):
        self.timestep = timestep
        self.bounds = bounds        # [(lo, hi)] * 3
        self.periodic = periodic    # [bool] * 3
        self.particles = particles  # [(id, x, y, z, r)]
        longest = max(hi - lo for lo, hi in bounds)
        # 2**exponent * longest lies in [1, 2); frexp gives longest = m * 2**e, m in [0.5, 1).
        self.exponent = 1 - math.frexp(longest)[1]

    def scaled(self, value, dimension=1):
        """A length (dimension 1), area (2) or volume (3) in the scaled frame: exact."""
        return math.ldexp(value, dimension * self.exponent)


def read_first_frame(path):
    """The first frame of a LAMMPS dump custom text file (orthogonal box)."""
    with open(path) as f:
        lines = iter(f.read().splitlines())

    def expect(item):
        line = next(lines)
        if not line.startswith("ITEM: " + item):
            raise ValueError("%s: expected ITEM: %s, found %r" % (path, item, line))
        return line

    expect("TIMESTEP")
    timestep = int(next(lines))
    expect("NUMBER OF ATOMS")
    count = int(next(lines))
    flags = expect("BOX BOUNDS").split()[3:]
    if len(flags) != 3:
        raise ValueError("%s: only orthogonal boxes are handled" % path)
    bounds = [tuple(float(t) for t in next(lines).split()[:2]) for _ in range(3)]
    columns = expect("ATOMS").split()[2:]
    at = {name: columns.index(name) for name in ("id", "x", "y", "z", "radius")}
    particles = []
    for _ in range(count):
        fields = next(lines).split()
        particles.append((int(fields[at["id"]]),) + tuple(float(fields[at[k]]) for k in ("x", "y", "z", "radius")))
    return Frame(timestep, bounds, [flag == "pp" for flag in flags], particles)


def half_unit(value):
    """Half a unit of the last printed digit of a %g value (0 for 0)."""
    if value == 0:
        return 0.0
    return 0.5 * 10.0 ** (math.floor(math.log10(abs(value))) - (PRINTED_DIGITS - 1))


def run_voro(voro, frame, work, name):
    """voro++'s cells of the frame, in the scaled frame: {id: dict}."""
    path = os.path.join(work, name + ".voro")
    with open(path, "w") as f:
        for i, *lengths in frame.particles:
            # repr: the shortest text that reads back as the same double.
            f.write("%d %s\n" % (i, " ".join(repr(frame.scaled(t)) for t in lengths)))
    axes = [flag for flag, on in zip(("-px", "-py", "-pz"), frame.periodic) if on]
    box = [repr(frame.scaled(b)) for pair in frame.bounds for b in pair]
    subprocess.run([voro, "-r", "-c", VORO_FORMAT] + axes + box + [path], check=True)
    cells = {}
    with open(path + ".vol") as f:
        for line in f:
            i, v, area, s, c, orders, neighbours, areas = line.rstrip("\n").split("|")
            cell = {
                "volume": float(v),
                "area": float(area),
                "faces": int(s),
                "orders": [int(k) for k in orders.split()],
                "neighbour_ids": [int(k) for k in neighbours.split()],
                "face_areas": [float(a) for a in areas.split()],
            }
            cell["printed"] = dict(zip(REAL_COLUMNS, [v, area] + c.split()))
            for k in REAL_COLUMNS:
                cell[k] = float(cell["printed"][k])
            n = cell["faces"]
            if not (len(cell["orders"]) == len(cell["neighbour_ids"]) == len(cell["face_areas"]) == n):
                raise ValueError("voro++ cell %s: %d faces but lists of other lengths" % (i, n))
            # Walls are -1 ... -6; any ID >= 0 is a particle, the cell's own
            # periodic image included.
            cell["neighbours"] = sum(1 for k in cell["neighbour_ids"] if k >= 0)
            for k in INDEX_ORDERS:
                cell["n%d" % k] = cell["orders"].count(k)
            cell["tiny_faces"] = sum(1 for a in cell["face_areas"] if a < TINY_FACE * cell["area"])
            if int(i) in cells:
                raise ValueError("voro++ printed cell %s twice" % i)
            cells[int(i)] = cell
    return cells


def run_feret(feret, dump, options, frame):
    """feret's rows for the frame, brought into the scaled frame: {id: dict}."""
    out = subprocess.run([feret, "cells", "--columns", FERET_COLUMNS] + options + [dump],
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    lines = out.splitlines()
    header = lines[0].split("\t")
    rows = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split("\t")))
        if int(row["timestep"]) != frame.timestep:
            raise ValueError("feret printed timestep %s, the first frame is %d" % (row["timestep"], frame.timestep))
        cell = {k: frame.scaled(float(row[k]), DIMENSION[k]) for k in REAL_COLUMNS}
        cell.update({k: int(row[k]) for k in COUNT_COLUMNS})
        rows[int(row["id"])] = cell
    return rows


def compare(name, frame, ours, theirs):
    """Prints the summary of one dump; returns the list of failures."""
    failures = []
    ids = sorted(p[0] for p in frame.particles)
    if sorted(ours) != ids:
        failures.append("%s: feret's IDs are not the frame's" % name)
    if sorted(theirs) != ids:
        failures.append("%s: voro++'s IDs are not the frame's" % name)
    common = sorted(set(ours) & set(theirs))
    if not common:
        failures.append("%s: no cell to compare" % name)
        return failures

    longest = frame.scaled(max(hi - lo for lo, hi in frame.bounds))
    worst = {k: (0.0, None) for k in REAL_COLUMNS}     # relative difference, ID
    other_digits = {k: 0 for k in REAL_COLUMNS}        # values whose six digits differ
    exempt = []
    for i in common:
        f, v = ours[i], theirs[i]
        for k in REAL_COLUMNS:
            difference = abs(f[k] - v[k])
            allowed = half_unit(v[k]) + OWN_ROUNDING * abs(f[k])
            if k in CENTROID_COLUMNS:
                allowed += CENTROID_FLOOR * longest
            if difference > allowed:
                failures.append("%s: cell %d: %s feret %r voro++ %r" % (name, i, k, f[k], v[k]))
            scale = max(abs(f[k]), abs(v[k]))
            relative = difference / scale if scale > 0 else 0.0
            if relative > worst[k][0]:
                worst[k] = (relative, i)
            # Python's %g is C's: feret's value rounded as voro++ rounds its own.
            if "%g" % f[k] != v["printed"][k]:
                other_digits[k] += 1
        counts = [k for k in COUNT_COLUMNS if f[k] != v[k]]
        if not counts:
            continue
        # A face in the order of 1e-9 of the cell's surface is cut or not
        # depending on the rounding of the plane tests: one tessellation may
        # keep a face the other loses, and with it the cell's faces and
        # neighbours. The cells around such a face share its edges, so only
        # their face orders change.
        beside_tiny = any(theirs[k]["tiny_faces"] for k in v["neighbour_ids"] if k in theirs)
        if v["tiny_faces"] or (beside_tiny and all(k in INDEX_COLUMNS for k in counts)):
            exempt.append(i)
            continue
        failures.append("%s: cell %d: %s" % (name, i, ", ".join(
            "%s feret %d voro++ %d" % (k, f[k], v[k]) for k in counts)))

    box_volume = 1.0
    for lo, hi in frame.bounds:
        box_volume *= frame.scaled(hi) - frame.scaled(lo)
    feret_sum = math.fsum(ours[i]["volume"] for i in common)
    voro_sum = math.fsum(theirs[i]["volume"] for i in common)
    feret_off = abs(feret_sum - box_volume) / box_volume
    voro_off = abs(voro_sum - box_volume) / box_volume
    if feret_off > FERET_VOLUME_SUM:
        failures.append("%s: feret's volumes sum to %r, the box's is %r" % (name, feret_sum, box_volume))
    voro_allowed = math.fsum(half_unit(theirs[i]["volume"]) for i in common) / box_volume
    if voro_off > voro_allowed:
        failures.append("%s: voro++'s volumes sum to %r, the box's is %r" % (name, voro_sum, box_volume))

    print("%s (timestep %d, periodic %s, scaled by 2^%d): %d cells compared" % (
        name, frame.timestep, "".join(a for a, p in zip("xyz", frame.periodic) if p) or "none",
        frame.exponent, len(common)))
    for k in REAL_COLUMNS:
        relative, i = worst[k]
        print("  %-6s worst relative difference %.2e (cell %s); six digits differ in %d cells" % (
            k, relative, i, other_digits[k]))
    print("  counts (faces, neighbours, n3..n10): %d cells differ where a tiny face explains it%s" % (
        len(exempt), (": " + " ".join(map(str, exempt[:20]))) if exempt else ""))
    print("  cells with a face below %g of their surface (voro++): %d" % (
        TINY_FACE, sum(1 for i in common if theirs[i]["tiny_faces"])))
    print("  volume sum off the box's: feret %.2e, voro++ %.2e (relative)" % (feret_off, voro_off))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--feret", required=True, help="the feret program")
    parser.add_argument("--examples", required=True, help="the folder of the bundled dumps")
    parser.add_argument("--work", required=True, help="a folder for voro++'s input and output")
    parser.add_argument("--voro", default="voro++", help="the voro++ command line (default: voro++ on PATH)")
    args = parser.parse_args()

    voro = shutil.which(args.voro)
    if voro is None:
        print("skipped: %s is not on PATH (Debian package voro++)" % args.voro)
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    failures = []
    for name, options in CASES:
        dump = os.path.join(args.examples, name)
        frame = read_first_frame(dump)
        ours = run_feret(args.feret, dump, options, frame)
        theirs = run_voro(voro, frame, args.work, name)
        failures += compare(name, frame, ours, theirs)
    for line in failures[:50]:
        print("FAIL " + line)
    if len(failures) > 50:
        print("FAIL ... and %d more" % (len(failures) - 50))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Every format the feret command reads, written by its own ecosystem's
writer, against a dump custom of the same numbers: the same bytes from
every subcommand.

  LAMMPS data files (write_data, atom styles sphere and hybrid sphere dipole)
  and dump custom/zstd, from Debian's lmp; extended XYZ from python3-ase;
  GSD from python3-gsd; a tilted box in the first three; LIGGGHTS dump custom/vtk (ASCII and binary, a file a
  timestep) from Debian's liggghts, against its own dump custom of the run.

And the faults of bad input: one line naming the file, status 1, no output.

Usage: formats_check.py FERET WORKDIR. Exits 77 (skipped) when a writer is
missing; scripts/install-deps installs them all.
"""

import os
import random
import shutil
import subprocess
import sys

FERET, WORK = sys.argv[1], sys.argv[2]

# Coordinates and radii are multiples of 1/32 and 1/64 with at most six
# significant digits: exact in float32 (GSD, VTK points) and in every
# writer's text (%g, %.8f, %.17g), so every format holds the same doubles.
L = 4.0


def packing(seed):
    rng = random.Random(seed)
    atoms = []
    for i in range(4):
        for j in range(4):
            for k in range(4):
                c = [q + 0.5 + rng.randint(-3, 3) / 32 for q in (i, j, k)]
                atoms.append((len(atoms) + 1, c, rng.randint(20, 28) / 64))
    return atoms


def dump_text(frames, flags="pp pp pp", lo=0.0):
    out = []
    for timestep, atoms in frames:
        out += ["ITEM: TIMESTEP", str(timestep), "ITEM: NUMBER OF ATOMS", str(len(atoms)),
                "ITEM: BOX BOUNDS " + flags] + ["%r %r" % (lo, lo + L)] * 3
        out.append("ITEM: ATOMS id x y z radius")
        out += ["%d %r %r %r %r" % (i, c[0] + lo, c[1] + lo, c[2] + lo, r) for i, c, r in atoms]
    return "\n".join(out) + "\n"


SUBCOMMANDS = [
    ["extents", "--direction", "0", "0", "1"],
    ["profile", "--direction", "0.3", "0.4", "0.5", "--slices", "8"],
    ["cells"],
    ["neighbours"],
]


def run(args, expect_ok=True):
    p = subprocess.run([FERET] + args, cwd=WORK, capture_output=True, text=True)
    if expect_ok and p.returncode != 0:
        raise SystemExit("feret %s failed: %s" % (" ".join(args), p.stderr))
    return p


failures = []


def same_bytes(name, given, reference, extra=(), formats=("tsv",)):
    """Every subcommand on `given` and on `reference` (each a path or a list of them) writes the same bytes."""
    def paths(p):
        return [p] if isinstance(p, str) else list(p)
    for sub in SUBCOMMANDS:
        for fmt in formats:
            outs = []
            for k, path in enumerate((given, reference)):
                out = "%s.%d.%s" % (name, k, fmt)
                run(sub + list(extra) + ["--format", fmt, "-o", out] + paths(path))
                with open(os.path.join(WORK, out), "rb") as f:
                    outs.append(f.read())
            if outs[0] != outs[1] or not outs[0]:
                failures.append("%s: feret %s --format %s: %s and %s differ" % (name, sub[0], fmt, given, reference))
    # feret summary: its table of frames.
    outs = []
    for k, path in enumerate((given, reference)):
        stem = "%s.%d.summary" % (name, k)
        run(["summary"] + list(extra) + ["-o", stem] + paths(path))
        with open(os.path.join(WORK, stem + ".frames.tsv"), "rb") as f:
            outs.append(f.read())
    if outs[0] != outs[1] or not outs[0]:
        failures.append("%s: feret summary: %s and %s differ" % (name, given, reference))


def lammps(script):
    p = subprocess.run(["lmp", "-log", "none", "-screen", "none"], input=script, cwd=WORK, capture_output=True,
                       text=True)
    if p.returncode != 0:
        raise SystemExit("lmp failed: " + p.stdout + p.stderr)


def lammps_atoms(atoms):
    lines = []
    for i, c, r in atoms:
        lines.append("create_atoms 1 single %r %r %r units box" % tuple(c))
        lines.append("set atom %d diameter %r" % (i, 2 * r))
    return "\n".join(lines)


def check_lammps():
    atoms = packing(1)
    with open(os.path.join(WORK, "ref_lmp.dump"), "w") as f:
        f.write(dump_text([(1234, atoms)]))
    for style, name in (("sphere", "sphere.data"), ("hybrid sphere dipole", "hybrid.data")):
        lammps("""units lj
atom_style %s
boundary p p p
region b block 0 %r 0 %r 0 %r
create_box 1 b
%s
reset_timestep 1234
write_data %s
write_dump all custom/zstd %s.zst id type x y z radius modify format float %%.17g
write_dump all custom %s.txt id type x y z radius modify format float %%.17g
""" % (style, L, L, L, lammps_atoms(atoms), name, name, name))
        same_bytes(name, name, "ref_lmp.dump")
    # The zstd dump: the same frame as the plain one of the same run, its own header and columns written back.
    same_bytes("zst", "sphere.data.zst", "sphere.data.txt", formats=("tsv", "dump"))
    # Pieces of a per-processor dump, each zstd.
    shutil.copy(os.path.join(WORK, "sphere.data.zst"), os.path.join(WORK, "pieces.0.zst"))
    with open(os.path.join(WORK, "pieces.1.zst"), "wb") as f:
        f.write(subprocess.run(["zstd", "-q", "-c"], input=b"ITEM: TIMESTEP\n1234\nITEM: NUMBER OF ATOMS\n0\n"
                               b"ITEM: BOX BOUNDS pp pp pp\n0 4\n0 4\n0 4\nITEM: ATOMS id type x y z radius\n",
                               capture_output=True).stdout)
    same_bytes("zst_pieces", "pieces.%.zst", "ref_lmp.dump")


def write_ase(name, frames, cell):
    """The frames as ASE writes them in extended XYZ, each in `cell`, periodic."""
    import numpy as np
    from ase import Atoms
    import ase.io
    images = []
    for timestep, atoms in frames:
        a = Atoms("H%d" % len(atoms), positions=[c for _, c, _ in atoms], cell=cell, pbc=True)
        a.set_array("radius", np.array([r for _, _, r in atoms]))
        a.info["Timestep"] = timestep
        images.append(a)
    ase.io.write(os.path.join(WORK, name), images, format="extxyz")


def check_xyz():
    frames = [(10, packing(2)), (20, packing(3))]
    write_ase("ase.xyz", frames, [L, L, L])
    with open(os.path.join(WORK, "ref_xyz.dump"), "w") as f:
        f.write(dump_text(frames))
    same_bytes("xyz", "ase.xyz", "ref_xyz.dump")


def check_gsd():
    import numpy as np
    import gsd.hoomd
    frames = [(5, packing(4)), (15, packing(5))]
    f = gsd.hoomd.open(os.path.join(WORK, "hoomd.gsd"), "wb")
    for timestep, atoms in frames:
        s = gsd.hoomd.Snapshot()
        s.particles.N = len(atoms)
        s.particles.position = np.array([[q - L / 2 for q in c] for _, c, _ in atoms], dtype=np.float32)
        s.particles.diameter = np.array([2 * r for _, _, r in atoms], dtype=np.float32)
        s.particles.types = ["A"]
        s.configuration.box = [L, L, L, 0, 0, 0]
        s.configuration.step = timestep
        f.append(s)
    f.close()
    with open(os.path.join(WORK, "ref_gsd.dump"), "w") as out:
        out.write(dump_text(frames, lo=-L / 2))
    same_bytes("gsd", "hoomd.gsd", "ref_gsd.dump")


def check_liggghts():
    atoms = packing(6)
    for mode in ("ascii", "binary"):
        d = os.path.join(WORK, "lig_" + mode)
        os.makedirs(os.path.join(d, "post"), exist_ok=True)
        lines = ["atom_style granular", "atom_modify map array", "boundary f f f", "newton off",
                 "communicate single vel yes", "units si",
                 "region reg block 0 %r 0 %r 0 %r units box" % (L, L, L), "create_box 1 reg",
                 "neighbor 0.01 bin", "neigh_modify delay 0",
                 "fix m1 all property/global youngsModulus peratomtype 5.e6",
                 "fix m2 all property/global poissonsRatio peratomtype 0.45",
                 "fix m3 all property/global coefficientRestitution peratomtypepair 1 0.3",
                 "fix m4 all property/global coefficientFriction peratomtypepair 1 0.5",
                 "pair_style gran model hertz tangential history", "pair_coeff * *", "timestep 0.00001"]
        for i, c, r in atoms:
            lines.append("create_atoms 1 single %r %r %r units box" % tuple(c))
            lines.append("set atom %d diameter %r density 2500" % (i, 2 * r))
        lines += ["fix integr all nve/sphere",
                  "dump v all custom/vtk 1 post/dump*.vtk id type radius x y z vx vy vz",
                  "dump t all custom 1 post/dump*.txt id type radius x y z vx vy vz"]
        if mode == "binary":
            lines.append("dump_modify v binary yes")
        lines.append("run 1")
        p = subprocess.run(["liggghts", "-log", "none"], input="\n".join(lines) + "\n", cwd=d, capture_output=True,
                           text=True)
        if p.returncode != 0:
            raise SystemExit("liggghts failed: " + p.stdout[-2000:])
        same_bytes("vtk_" + mode, "lig_%s/post/dump*.vtk" % mode, "lig_%s/post/dump*.txt" % mode)


# A tilted box: own bounds LO .. LO + L on every axis, tilt factors (lengths).
TILT = (1.0, -0.5, 0.5)


def tilted_packing(seed, lo=(0.0, 0.0, 0.0)):
    """packing(seed) sheared into the tilted box at `lo`: x = lo + s0 a + s1 b + s2 c (s = c / L), multiples
    of 1/256: exact in float32 and in ASE's %.8f."""
    xy, xz, yz = TILT
    return [(i, (lo[0] + c[0] + xy * c[1] / L + xz * c[2] / L, lo[1] + c[1] + yz * c[2] / L, lo[2] + c[2]), r)
            for i, c, r in packing(seed)]


def tilted_dump_text(frames, lo=(0.0, 0.0, 0.0)):
    """A tilted dump custom: the bounding box as LAMMPS writes it, each bound line ending in its tilt factor."""
    xy, xz, yz = TILT
    hi = [q + L for q in lo]
    xlo = min(lo[0], lo[0] + xy)
    xlo = min(xlo, xlo + xz)
    xhi = max(hi[0], hi[0] + xy)
    xhi = max(xhi, xhi + xz)
    bounds = [(xlo, xhi, xy), (min(lo[1], lo[1] + yz), max(hi[1], hi[1] + yz), xz), (lo[2], hi[2], yz)]
    out = []
    for timestep, atoms in frames:
        out += ["ITEM: TIMESTEP", str(timestep), "ITEM: NUMBER OF ATOMS", str(len(atoms)),
                "ITEM: BOX BOUNDS xy xz yz pp pp pp"] + ["%r %r %r" % b for b in bounds]
        out.append("ITEM: ATOMS id x y z radius")
        out += ["%d %r %r %r %r" % (i, c[0], c[1], c[2], r) for i, c, r in atoms]
    return "\n".join(out) + "\n"


def check_tilted():
    """A tilted box in each format, from its own writer, against a tilted dump of the same numbers."""
    import numpy as np
    import gsd.hoomd
    xy, xz, yz = TILT
    # LAMMPS: write_data of a triclinic box, against the run's own tilted dump and against ours.
    atoms = tilted_packing(7)
    with open(os.path.join(WORK, "ref_tilted_lmp.dump"), "w") as f:
        f.write(tilted_dump_text([(1234, atoms)]))
    lammps("""units lj
atom_style sphere
boundary p p p
region b prism 0 %r 0 %r 0 %r %r %r %r
create_box 1 b
%s
reset_timestep 1234
write_data tilted.data
write_dump all custom tilted_lmp.dump id type x y z radius modify format float %%.17g
""" % (L, L, L, xy, xz, yz, lammps_atoms(atoms)))
    same_bytes("tilted_data", "tilted.data", "tilted_lmp.dump")
    same_bytes("tilted_data_ours", "tilted.data", "ref_tilted_lmp.dump")
    # Back into LAMMPS: our data file of the tilted frame keeps its tilt factors; lmp reads the box, feret the
    # same frame.
    run(["cells", "--columns", "volume", "-o", "tilted_back.data", "ref_tilted_lmp.dump"])
    same_bytes("tilted_back", "tilted_back.data", "ref_tilted_lmp.dump")
    lammps("""atom_style sphere
boundary p p p
fix cells all property/atom d_volume
read_data tilted_back.data fix cells NULL Cells
write_dump all custom tilted_back.dump id x modify format float %.17g
""")
    with open(os.path.join(WORK, "tilted_back.dump")) as f:
        header = f.read().splitlines()[4:8]
    if header[0] != "ITEM: BOX BOUNDS xy xz yz pp pp pp" or \
            [float(v) for v in header[1].split()][2:] + [float(header[k].split()[2]) for k in (2, 3)] != list(TILT):
        failures.append("tilted back into LAMMPS: lmp reads the box as %r" % header)
    # Extended XYZ: a = (L, 0, 0), b = (xy, L, 0), c = (xz, yz, L).
    frames = [(10, tilted_packing(8)), (20, tilted_packing(9))]
    write_ase("tilted_ase.xyz", frames, [[L, 0, 0], [xy, L, 0], [xz, yz, L]])
    with open(os.path.join(WORK, "ref_tilted_xyz.dump"), "w") as f:
        f.write(tilted_dump_text(frames))
    same_bytes("tilted_xyz", "tilted_ase.xyz", "ref_tilted_xyz.dump")
    # GSD: tilts as fractions of the side lengths, the box's centre (lo + (a + b + c) / 2) at the origin.
    lo = (-(L + xy + xz) / 2, -(L + yz) / 2, -L / 2)
    frames = [(5, tilted_packing(10, lo)), (15, tilted_packing(11, lo))]
    f = gsd.hoomd.open(os.path.join(WORK, "tilted.gsd"), "wb")
    for timestep, atoms in frames:
        s = gsd.hoomd.Snapshot()
        s.particles.N = len(atoms)
        s.particles.position = np.array([c for _, c, _ in atoms], dtype=np.float32)
        s.particles.diameter = np.array([2 * r for _, _, r in atoms], dtype=np.float32)
        s.particles.types = ["A"]
        s.configuration.box = [L, L, L, xy / L, xz / L, yz / L]
        s.configuration.step = timestep
        f.append(s)
    f.close()
    with open(os.path.join(WORK, "ref_tilted_gsd.dump"), "w") as out:
        out.write(tilted_dump_text(frames, lo))
    same_bytes("tilted_gsd", "tilted.gsd", "ref_tilted_gsd.dump")


def check_back_into_lammps():
    """--format lammps: Debian's lmp reads the data file with the results as per-atom properties, radius kept."""
    run(["cells", "--columns", "volume,neighbours,phi,boundary", "-o", "cells.tsv", "ref_lmp.dump"])
    run(["cells", "--columns", "volume,neighbours,phi,boundary", "-o", "back.data", "ref_lmp.dump"])
    lammps("""atom_style sphere
boundary p p p
fix cells all property/atom d_volume d_neighbours d_phi d_boundary
read_data back.data fix cells NULL Cells
write_dump all custom back.dump id radius d_volume d_neighbours d_phi d_boundary modify format float %.17g
""")
    with open(os.path.join(WORK, "cells.tsv")) as f:
        table = {int(row[1]): [float(v) for v in row[2:]] for row in (line.split("\t") for line in f.readlines()[1:])}
    radii = {i: r for i, _, r in packing(1)}
    with open(os.path.join(WORK, "back.dump")) as f:
        lines = f.read().splitlines()
    rows = [line.split() for line in lines[lines.index("ITEM: ATOMS id radius d_volume d_neighbours d_phi d_boundary") + 1:]]
    back = {int(r[0]): [float(v) for v in r[1:]] for r in rows}
    if sorted(back) != sorted(table):
        failures.append("back into LAMMPS: the IDs differ")
    for i, values in back.items():
        if values[0] != radii[i] or values[1:] != table[i]:
            failures.append("back into LAMMPS: ID %d reads %r, the table has radius %r and %r" %
                            (i, values, radii[i], table[i]))
            break
    # A value LAMMPS cannot read (an extent of a particle without a direction) is refused, nothing written.
    with open(os.path.join(WORK, "zero.orient"), "w") as f:
        f.write("".join("%d 0 0 %d\n" % (i, i != 5) for i, _, _ in packing(1)))
    p = run(["extents", "--zero-direction", "nan", "--orientation-file", "zero.orient", "-o", "nan.data",
             "ref_lmp.dump"], expect_ok=False)
    if p.returncode != 1 or os.path.exists(os.path.join(WORK, "nan.data")) or \
            p.stderr.splitlines()[-1] != ("feret: ref_lmp.dump: timestep 1234: --format lammps: column 'lower' of ID 5 "
                                          "is nan, which LAMMPS does not read in a data file"):
        failures.append("a nan for LAMMPS: status %d, %r" % (p.returncode, p.stderr))
    # The data file is an input too: the same cells as the dump it came from.
    same_bytes("back_data", "back.data", "ref_lmp.dump")


def check_series_back_into_lammps():
    """Several frames into LAMMPS: a data file a frame, read by lmp in a loop over the timesteps; every file of
    the run put in place together or none, and a name that is an input refused."""
    cols = "volume,neighbours,phi"
    run(["cells", "--columns", cols, "-o", "series.tsv", "ref_xyz.dump"])
    run(["cells", "--columns", cols, "-o", "series.*.data", "ref_xyz.dump"])
    run(["cells", "--columns", cols, "-o", "plain.data.gz", "ref_xyz.dump"])
    for t in (10, 20):
        with open(os.path.join(WORK, "series.%d.data" % t), "rb") as f:
            star = f.read()
        run(["cells", "--columns", cols, "--frames", str(t), "-o", "alone.data", "ref_xyz.dump"])
        with open(os.path.join(WORK, "alone.data"), "rb") as f:
            alone = f.read()
        p = subprocess.run(["zcat", os.path.join(WORK, "plain_%d.data.gz" % t)], capture_output=True)
        if star != alone or p.stdout != alone:
            failures.append("series into LAMMPS: timestep %d's file is not the one of its frame alone" % t)
    if os.path.exists(os.path.join(WORK, "plain.data.gz")):
        failures.append("series into LAMMPS: -o plain.data.gz written beside its frames' files")
    with open(os.path.join(WORK, "in.series"), "w") as f:
        f.write("""variable t index 10 20
label frame
clear
atom_style sphere
boundary p p p
fix cells all property/atom d_volume d_neighbours d_phi
read_data series.${t}.data fix cells NULL Cells
write_dump all custom series_back.${t}.dump id radius d_volume d_neighbours d_phi modify format float %.17g
next t
jump SELF frame
""")
    p = subprocess.run(["lmp", "-in", "in.series", "-log", "none", "-screen", "none"], cwd=WORK, capture_output=True,
                       text=True)
    if p.returncode != 0:
        raise SystemExit("lmp failed: " + p.stdout + p.stderr)
    with open(os.path.join(WORK, "series.tsv")) as f:
        table = {(int(r[0]), int(r[1])): [float(v) for v in r[2:]]
                 for r in (line.split("\t") for line in f.readlines()[1:])}
    radii = {i: r for i, _, r in packing(3)}  # the second frame's packing
    with open(os.path.join(WORK, "series_back.20.dump")) as f:
        lines = f.read().splitlines()
    rows = [line.split() for line in lines[lines.index("ITEM: ATOMS id radius d_volume d_neighbours d_phi") + 1:]]
    if len(rows) != len(radii):
        failures.append("series into LAMMPS: %d atoms read back at timestep 20" % len(rows))
    for r in rows:
        i, values = int(r[0]), [float(v) for v in r[1:]]
        if values[0] != radii[i] or values[1:] != table[(20, i)]:
            failures.append("series into LAMMPS: timestep 20, ID %d reads %r, the table has %r" % (i, values,
                                                                                                table[(20, i)]))
            break
    # A fault in the second frame leaves none of the run's files: the first frame's is not put in place either.
    with open(os.path.join(WORK, "zero2.orient"), "w") as f:
        f.write("".join("%d 0 0 %d\n" % (i, i != 5) for i, _, _ in packing(2)))
    p = run(["extents", "--zero-direction", "nan", "--orientation-file", "zero2.orient", "-o", "none.*.data",
             "ref_xyz.dump"], expect_ok=False)
    left = [n for n in os.listdir(WORK) if n.startswith("none.")]
    if p.returncode != 1 or left or "column 'lower' of ID 5 is nan" not in p.stderr:
        failures.append("series into LAMMPS: a fault left %r (status %d, %r)" % (left, p.returncode, p.stderr))
    # The files read back as frames; written over themselves they are refused, and stay as they were.
    same_bytes("series_back", "series.*.data", "ref_xyz.dump")
    with open(os.path.join(WORK, "series.10.data"), "rb") as f:
        before = f.read()
    p = run(["cells", "-o", "series.*.data", "series.*.data"], expect_ok=False)
    with open(os.path.join(WORK, "series.10.data"), "rb") as f:
        after = f.read()
    if p.returncode != 1 or before != after or \
            "cannot write series.10.data: it is the same file as the input series.10.data" not in p.stderr:
        failures.append("series into LAMMPS: writing over the inputs: status %d, %r" % (p.returncode, p.stderr))


def check_mixed():
    """One run's frames in every format at once, in any order on the command line, against the same frames as
    dumps: merged by timestep, the same bytes from every subcommand; and the faults of merging, each one line."""
    with open(os.path.join(WORK, "ref_zst.dump"), "w") as f:
        f.write(dump_text([(3000, packing(12))]))
    subprocess.run(["zstd", "-q", "-f", os.path.join(WORK, "ref_zst.dump"), "-o", os.path.join(WORK, "mix.zst")],
                   check=True)
    given = ["lig_binary/post/dump1.vtk", "ase.xyz", "mix.zst", "sphere.data", "hoomd.gsd",
             "lig_ascii/post/dump0.vtk"]
    reference = ["ref_lmp.dump", "lig_ascii/post/dump0.txt", "ref_gsd.dump", "ref_zst.dump", "ref_xyz.dump",
                 "lig_binary/post/dump1.txt"]
    same_bytes("mixed", given, reference)
    # Our own data files of the periodic frames, a '*' name for them, beside the VTK frames (walls: a data file
    # does not record them).
    periodic = reference[:1] + reference[2:5]
    run(["cells", "--columns", "volume", "-o", "mixed_back.*.data"] + periodic)
    same_bytes("mixed_star", ["lig_binary/post/dump1.vtk", "mixed_back.*.data", "lig_ascii/post/dump0.vtk"],
               reference)
    write_ase("down.xyz", [(20, packing(2)), (10, packing(3))], [L, L, L])
    for n in (0, 1):
        shutil.copy(os.path.join(WORK, "hoomd.gsd"), os.path.join(WORK, "gp.%d.gsd" % n))
    with open(os.path.join(WORK, "p.particles"), "w") as f:
        f.write("1 0.5 0.5 0.5 0.1\n")
    cases = [
        (["sphere.data", "ase.xyz", "sphere.data.zst"], "feret: sphere.data.zst: line 2: timestep 1234 is also in "
                                                        "sphere.data (line 1)"),
        (["hoomd.gsd", "ref_gsd.dump"], "feret: ref_gsd.dump: line 2: timestep 5 is also in hoomd.gsd"),
        (["mix.zst", "down.xyz"], "feret: down.xyz: line 68: timestep 10 comes after timestep 20 (line 2): the inputs "
                                  "are merged in ascending timestep order, so each one's frames must ascend"),
        (["gp.%.gsd"], "feret: gp.0.gsd: is a GSD file: the per-processor pieces of a frame ('%') are read from "
                       "dumps only"),
        (["ase.xyz", "p.particles"], "feret: p.particles: a particle file has no box and no timestep: it is read as "
                                     "the one INPUT, with --box"),
    ]
    for inputs, message in cases:
        out = os.path.join(WORK, "fault.tsv")
        if os.path.exists(out):
            os.remove(out)
        p = run(["cells", "-o", "fault.tsv"] + inputs, expect_ok=False)
        if p.returncode != 1 or p.stderr.splitlines()[-1:] != [message] or os.path.exists(out):
            failures.append("%s: expected status 1, %r and no output; got status %d, %r" %
                            (" ".join(inputs), message, p.returncode, p.stderr))


def check_faults():
    """Bad input: one line naming the file, status 1, and no output file."""
    def write(name, data):
        with open(os.path.join(WORK, name), "wb") as f:
            f.write(data)

    with open(os.path.join(WORK, "hoomd.gsd"), "rb") as f:
        gsd_bytes = f.read()
    write("cut.gsd", gsd_bytes[: len(gsd_bytes) - 100])
    with open(os.path.join(WORK, "sphere.data.zst"), "rb") as f:
        zst = f.read()
    write("cut.zst", zst[: len(zst) // 2])
    with open(os.path.join(WORK, "sphere.data"), "rb") as f:
        data = f.read()
    write("full.data", data.replace(b"Atoms # sphere", b"Atoms # full"))
    write("nopos.xyz", b"1\nProperties=species:S:1:radius:R:1 Lattice=\"4 0 0 0 4 0 0 0 4\"\nH 0.5\n")
    write("general.xyz", b"1\nProperties=species:S:1:pos:R:3:radius:R:1 Lattice=\"4 0 1 0 4 0 0 0 4\"\nH 1 1 1 0.5\n")
    with open(os.path.join(WORK, "lig_ascii/post/dump1.vtk"), "rb") as f:
        vtk = f.read()
    at = vtk.index(b"radius ")
    write("noradius.vtk", vtk[:at].replace(b"FieldData 4", b"FieldData 3"))
    write("other.bin", b"\x89PNG\r\n\x1a\n rest")
    cases = [
        ("cut.gsd", "feret: cut.gsd: truncated: chunk 'particles/"),
        ("cut.zst", "feret: cut.zst: line "),
        ("full.data", "feret: full.data: line "),
        ("nopos.xyz", "feret: nopos.xyz: line 2: Properties= has no positions (pos:R:3)"),
        ("general.xyz", "feret: general.xyz: line 2: Lattice= is not a cell feret reads: its first vector must lie "
                        "along x and its second in the x-y plane"),
        ("noradius.vtk", "feret: noradius.vtk: no point data array 'radius'"),
        ("other.bin", "feret: other.bin: not a format feret reads; it reads LAMMPS and LIGGGHTS dump custom"),
    ]
    musts = {"full.data": "atom style 'full' has no diameters; the styles read are sphere",
             "cut.zst": "cannot read: unexpected end of file"}
    for name, start in cases:
        out = os.path.join(WORK, "fault.tsv")
        if os.path.exists(out):
            os.remove(out)
        p = run(["cells", "-o", "fault.tsv", name], expect_ok=False)
        lines = p.stderr.splitlines()
        if p.returncode != 1 or len(lines) != 1 or not lines[0].startswith(start) or \
                (name in musts and musts[name] not in lines[0]) or os.path.exists(out):
            failures.append("%s: expected status 1, one line starting %r and no output; got status %d, %r" %
                            (name, start, p.returncode, p.stderr))


def main():
    for tool in ("lmp", "liggghts", "zstd"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            sys.exit(77)
    try:
        import ase  # noqa: F401
        import gsd  # noqa: F401
    except ImportError as e:
        print("skipped: %s" % e)
        sys.exit(77)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    check_lammps()
    check_xyz()
    check_gsd()
    check_tilted()
    check_liggghts()
    check_mixed()
    check_back_into_lammps()
    check_series_back_into_lammps()
    check_faults()
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

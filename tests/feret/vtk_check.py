"""ParaView opens what feret writes with --format vtk and --cells-vtk: every
point array holds the table's doubles and the points are the particles'
centres, a series of frames plays as its timesteps, and the cells are
polyhedra of the table's volumes with its columns as cell data. Run by pvpython (Debian's paraview); CTest
skips it (status 77) where there is none.

    pvpython vtk_check.py FERET EXAMPLES WORK
"""

import os
import subprocess
import sys

from paraview import servermanager as sm
from paraview.simple import OpenDataFile
from vtk.numpy_interface import dataset_adapter as dsa
from vtk.util.numpy_support import vtk_to_numpy
import numpy as np

feret, examples, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
failures = []


def run(args):
    done = subprocess.run([feret, *args], cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("feret %s failed: %s" % (" ".join(args), done.stderr))


def table(path):
    """The tab-separated table: {timestep: {column: [values by row]}} (every number read back exactly)."""
    lines = open(os.path.join(work, path)).read().splitlines()
    names = lines[0].split("\t")
    frames = {}
    for line in lines[1:]:
        fields = line.split("\t")
        frame = frames.setdefault(int(fields[0]), {n: [] for n in names})
        for n, v in zip(names, fields):
            frame[n].append(float(v))
    return frames


def points_of(source, time=None):
    source.UpdatePipeline(time) if time is not None else source.UpdatePipeline()
    return dsa.WrapDataObject(sm.Fetch(source))


def compare(label, got, want, slices):
    ids = [int(v) for v in got.PointData["id"]]
    if ids != [int(v) for v in want["id"]]:
        failures.append(label + ": the points' ids are not the table's, in its order")
        return
    names = [n for n in want if n not in ("timestep", "id") and not (n[0] == "p" and n[1:].isdigit())]
    for n in names:
        if [float(v) for v in got.PointData[n]] != want[n]:
            failures.append("%s: the array %s differs from the table's column" % (label, n))
    if slices:
        profile = got.PointData["profile"]
        for k in range(slices + 1):
            if [float(row[k]) for row in profile] != want["p%d" % k]:
                failures.append("%s: profile component %d differs from p%d" % (label, k, k))
                break


def centres(dump):
    """x, y, z by id of the first frame of a dump."""
    lines = open(dump).read().splitlines()
    n = int(lines[3])
    names = lines[8].split()[2:]
    at = {name: k for k, name in enumerate(names)}
    out = {}
    for line in lines[9:9 + n]:
        f = line.split()
        out[int(f[at["id"]])] = (float(f[at["x"]]), float(f[at["y"]]), float(f[at["z"]]))
    return out


# One frame of cells: the .vtp itself.
cells = "volume,area,faces,neighbours,phi,index,centroid,mean_width,beta,boundary"
run(["cells", "--columns", cells, "-o", "cells.tsv", os.path.join(examples, "poured5k.dump")])
run(["cells", "--columns", cells, "-o", "cells.vtp", os.path.join(examples, "poured5k.dump")])
got = points_of(OpenDataFile(os.path.join(work, "cells.vtp")))
compare("cells.vtp", got, table("cells.tsv")[50001], 0)
where = centres(os.path.join(examples, "poured5k.dump"))
for i, p in zip(got.PointData["id"], got.Points):
    if tuple(float(c) for c in p) != where[int(i)]:
        failures.append("cells.vtp: point of id %d is not its centre" % int(i))
        break

# extents, with columns of the cells beside the direction's.
extents = ["extents", "--orientation", "vx,vy,vz", "--columns", "lower,upper,volume,mean_width,boundary", "--frames",
           "first", os.path.join(examples, "periodic.dump")]
run(extents + ["-o", "extents.tsv"])
run(extents + ["-o", "extents.vtp"])
compare("extents.vtp", points_of(OpenDataFile(os.path.join(work, "extents.vtp"))), table("extents.tsv")[5000], 0)

# A series: one file a frame and the collection, played by timestep.
run(["profile", "--slices", "6", "--orientation", "vx,vy,vz", "-o", "series.tsv", os.path.join(examples, "periodic.dump")])
run(["profile", "--slices", "6", "--orientation", "vx,vy,vz", "-o", "series.vtp", os.path.join(examples, "periodic.dump")])
series = OpenDataFile(os.path.join(work, "series.pvd"))
want = table("series.tsv")
if [int(t) for t in series.TimestepValues] != sorted(want):
    failures.append("series.pvd: timesteps %s, the table has %s" % (list(series.TimestepValues), sorted(want)))
for t in sorted(want):
    compare("series.pvd at %d" % t, points_of(series, t), want[t], 6)

# The cells themselves: one polyhedron a non-empty cell, outward faces, the
# table's columns as cell data; each polyhedron's volume by the divergence
# theorem over its faces is the volume column's.
run(["cells", "--columns", "volume,phi,boundary", "--cells-vtk", "cells.vtu", "-o", "cells-small.tsv",
     os.path.join(examples, "poured5k.dump")])
grid_source = OpenDataFile(os.path.join(work, "cells.vtu"))
grid_source.UpdatePipeline()
grid = sm.Fetch(grid_source)
want = table("cells-small.tsv")[50001]
got = dsa.WrapDataObject(grid)
if [int(v) for v in got.CellData["id"]] != [int(v) for v in want["id"]] or \
        [float(v) for v in got.CellData["volume"]] != want["volume"]:
    failures.append("cells.vtu: ids or volumes differ from the table's")
points = vtk_to_numpy(grid.GetPoints().GetData())
faces = vtk_to_numpy(grid.GetFaces())
starts = vtk_to_numpy(grid.GetFaceLocations())
worst = 0.0
for c in range(grid.GetNumberOfCells()):
    at = starts[c]
    six = 0.0
    for _ in range(faces[at]):
        n = faces[at + 1]
        ids = faces[at + 2:at + 2 + n]
        for k in range(1, n - 1):
            six += float(np.dot(points[ids[0]], np.cross(points[ids[k]], points[ids[k + 1]])))
        at += n + 1
    worst = max(worst, abs(six / 6 - want["volume"][c]) / want["volume"][c])
if worst > 1e-9:
    failures.append("cells.vtu: a polyhedron's volume is %g off the table's (relative)" % worst)

for f in failures:
    print(f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)

#!/usr/bin/python3
"""feret -o NAME.h5 against -o NAME.tsv, read with h5py: every column a
dataset holding the text table's values bit for bit (nan where it says
nan), its name and unit as attributes, the frames one after another with
their timesteps and first rows, chunked so that a frame reads alone.

Usage: hdf5_check.py FERET EXAMPLES WORKDIR. Exits 77 (skipped) without h5py.
"""

import os
import shutil
import subprocess
import sys

try:
    import h5py
    import numpy as np
except ImportError as e:
    print("skipped: %s" % e)
    sys.exit(77)

FERET, EXAMPLES, WORK = sys.argv[1:4]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
dump = os.path.join(EXAMPLES, "periodic.dump")
with open(os.path.join(WORK, "zero.orient"), "w") as f:
    f.write("".join("%d %s\n" % (i, "0 0 0" if i == 7 else "0.1 0.2 %d" % i) for i in range(1, 401)))

CASES = {
    "extents": ["extents", "--orientation", "vx,vy,vz", dump],
    "profile": ["profile", "--slices", "6", "--zero-direction", "nan", "--orientation-file", "zero.orient", dump],
    "cells": ["cells", "--columns", "volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,"
              "minkowski,beta,boundary", "--column-prefix", "c_", "--frames", "10000,20000", dump],
    # A value of the network needs the frame's cells first: each frame is appended whole.
    "network": ["cells", "--columns", "volume,boundary_distance,boundary", dump],
}
UNITS = {"volume": "length^3", "area": "length^2", "lower": "length", "cx": "length", "w_xy": "length^2",
         "faces": "1", "p3": "length^3", "boundary": "1", "timestep": "1"}
failures = []
for name, args in CASES.items():
    for suffix in ("tsv", "h5"):
        p = subprocess.run([FERET] + args + ["-o", "%s.%s" % (name, suffix)], cwd=WORK, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit("feret %s failed: %s" % (" ".join(args), p.stderr))
    with open(os.path.join(WORK, name + ".tsv")) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    header, rows = rows[0], rows[1:]
    h5 = h5py.File(os.path.join(WORK, name + ".h5"), "r")
    if h5.attrs["columns"].decode() != ",".join(header):
        failures.append("%s: the file's columns %r are not the table's %r" % (name, h5.attrs["columns"], header))
    for j, column in enumerate(header):
        text = np.array([float(r[j]) for r in rows])
        data = h5[column]
        values = data[:].astype(np.float64)
        same = np.array_equal(np.isnan(text), np.isnan(values)) and np.array_equal(
            text[~np.isnan(text)].view(np.uint64), values[~np.isnan(values)].view(np.uint64))
        if not same:
            failures.append("%s: column %s differs from the table" % (name, column))
        if data.attrs["name"].decode() != column:
            failures.append("%s: dataset %s is named %r" % (name, column, data.attrs["name"]))
        bare = column[2:] if column.startswith("c_") else column
        if bare in UNITS and data.attrs["unit"].decode() != UNITS[bare]:
            failures.append("%s: %s has unit %r, not %r" % (name, column, data.attrs["unit"], UNITS[bare]))
    if name == "profile" and not np.isnan(h5["lower"][:]).any():
        failures.append("profile: a particle without a direction has no nan extent")
    # The frames: their timesteps, where each starts, chunks of one frame's rows.
    steps = [int(r[0]) for r in rows]
    starts = [k for k in range(len(steps)) if k == 0 or steps[k] != steps[k - 1]]
    if list(h5["frames/timestep"][:]) != [steps[k] for k in starts] or list(h5["frames/start"][:]) != starts:
        failures.append("%s: frames/timestep and frames/start do not match the table's frames" % name)
    if h5["id"].chunks != (400,) or h5["id"].dtype != np.int64 or h5[header[-1]].dtype not in (np.float64, np.uint8):
        failures.append("%s: chunks %r, dtypes %r" % (name, h5["id"].chunks, h5["id"].dtype))
for f in failures:
    print(f)
sys.exit(1 if failures else 0)

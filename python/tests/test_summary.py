"""feret summary's numbers against numpy on the cells table, feret.summary against the command, and the
network's steps to the bounds against a breadth-first search of the neighbours table."""

import collections
import json
import math
import subprocess

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, parse_dump

POUR = EXAMPLES / "poured5k.dump"


def table(text):
    """A table's text after its '#' lines: {column: float array}."""
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    header = lines[0].split("\t")
    rows = np.array([[float(v) for v in line.split("\t")] for line in lines[1:]])
    return {name: rows[:, k] for k, name in enumerate(header)}


def tables(text):
    """The tables of standard output, separated by a blank line."""
    return [table(part) for part in text.split("\n\n")]


def run(feret_command, *args):
    done = subprocess.run([feret_command, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def dodecahedron(r):
    """The regular dodecahedron with inscribed sphere of radius r: edge a from the inradius, then its volume."""
    a = 2 * r / math.sqrt((25 + 11 * math.sqrt(5)) / 10)
    return (15 + 7 * math.sqrt(5)) / 4 * a ** 3


def test_summary_is_numpy_on_the_cells_table(feret_command):
    k_layers, bins = 2, 8
    frames, profile, histogram = tables(run(feret_command, "summary", "--bulk-layers", k_layers, "--along", "z",
                                            "--bins", bins, "--histogram", "volume", "--mean", "neighbours,beta",
                                            POUR))
    cells = table(run(feret_command, "cells", "--columns", "volume,solid,boundary_distance,neighbours,beta", POUR))
    (timestep, box, _, columns, _), = parse_dump(POUR)
    order = np.argsort(columns["id"])
    r, z = columns["radius"][order], columns["z"][order]
    assert np.array_equal(cells["id"], columns["id"][order])
    volume, distance = cells["volume"], cells["boundary_distance"]
    solid = cells["solid"]
    bulk = (distance >= k_layers) & (volume > 0)
    assert frames["bulk"][0] == bulk.sum() and frames["particles"][0] == len(volume)
    assert frames["phi"][0] == pytest.approx(solid[bulk].sum() / volume[bulk].sum(), rel=1e-13)
    # The ratio of sums, not the mean of the cells' own fractions.
    assert abs(frames["phi"][0] - np.mean(solid[bulk] / volume[bulk])) > 1e-3
    assert frames["volume_mean"][0] == pytest.approx(volume[bulk].mean(), rel=1e-13)
    assert frames["volume_sd"][0] == pytest.approx(volume[bulk].std(), rel=1e-12)
    vmin = np.mean([dodecahedron(x) for x in r[bulk]])
    assert frames["volume_min"][0] == pytest.approx(vmin, rel=1e-13)
    assert frames["k"][0] == pytest.approx((volume[bulk].mean() - vmin) ** 2 / volume[bulk].var(), rel=1e-11)
    for name in ("neighbours", "beta"):
        assert frames[f"mean_{name}"][0] == pytest.approx(cells[name][bulk].mean(), rel=1e-13)
    # The profile: every non-empty cell by its centre's slab; its sums are the frame's.
    edges = np.linspace(box[2][0], box[2][1], bins + 1)
    counts, _ = np.histogram(z, bins=edges)
    assert np.array_equal(profile["cells"], counts)
    assert profile["volume"].sum() == pytest.approx(volume.sum(), rel=1e-13)
    assert profile["solid"].sum() == pytest.approx(solid.sum(), rel=1e-13)
    sums, _ = np.histogram(z, bins=edges, weights=volume)
    assert np.allclose(profile["volume"], sums, rtol=1e-13, atol=0)
    filled = counts > 0
    solids, _ = np.histogram(z, bins=edges, weights=solid)
    assert np.allclose(profile["phi"][filled], solids[filled] / sums[filled], rtol=1e-13)
    assert np.isnan(profile["phi"][~filled]).all()
    # The histogram of the bulk's volumes, of unit area.
    density, hist_edges = np.histogram(volume[bulk], bins=bins, density=True)
    assert np.allclose(profile["lo"], edges[:-1], rtol=1e-15) and np.allclose(histogram["lo"], hist_edges[:-1], rtol=1e-14)
    assert np.allclose(histogram["density"], density, rtol=1e-12)
    assert histogram["count"].sum() == bulk.sum()


def test_boundary_distance_is_a_breadth_first_search_of_the_network(feret_command):
    cells = table(run(feret_command, "cells", "--columns", "boundary,boundary_distance", POUR))
    faces = table(run(feret_command, "neighbours", POUR))
    named = collections.defaultdict(list)
    for own, other in zip(faces["id"].astype(int), faces["neighbour"].astype(int)):
        named[other].append(own)
    steps = {int(i): 0 for i, b in zip(cells["id"], cells["boundary"]) if b}
    queue = collections.deque(steps)
    while queue:
        i = queue.popleft()
        for j in named[i]:
            if j not in steps:
                steps[j] = steps[i] + 1
                queue.append(j)
    assert [steps.get(int(i), math.inf) for i in cells["id"]] == list(cells["boundary_distance"])
    assert max(steps.values()) >= 5


def test_the_module_gives_the_commands_summary(feret_command, tmp_path):
    dump = EXAMPLES / "periodic.dump"
    options = ["--radial", "0.006", "0.006", "--bins", "5", "--histogram", "volume", "--mean", "phi", "--average"]
    run(feret_command, "summary", *options, dump, "-o", tmp_path / "run")
    run(feret_command, "summary", *options, dump, "-o", tmp_path / "run.json")
    frames = table((tmp_path / "run.frames.tsv").read_text())
    profile = table((tmp_path / "run.profile.tsv").read_text())
    histogram = table((tmp_path / "run.histogram.tsv").read_text())
    document = json.loads((tmp_path / "run.json").read_text())
    tessellations, timesteps = [], []
    for frame in feret.read_dump(str(dump)):
        c = frame.columns
        tessellations.append(feret.Tessellation(np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], ids=c["id"],
                                                box=frame.box, periodic=frame.periodic))
        timesteps.append(frame.timestep)
    s = feret.summary(tessellations, timesteps=timesteps, radial=(0.006, 0.006), bins=5, histogram="volume",
                      mean=["phi"], average=True)
    for name in ("timestep", "bulk", "phi", "volume_mean", "volume_sd", "k", "volume_min", "mean_phi"):
        assert np.array_equal(s["frames"][name], frames[name]), name
        assert np.array_equal([f[name] for f in document["frames"]], frames[name]), name
    assert s["profile"]["phi"].shape == (1, 5) and s["profile"]["frames"][0] == 4
    for name in ("cells", "volume", "solid", "phi"):
        assert np.array_equal(s["profile"][name][0], profile[name]), name
        assert np.array_equal(document["profile"][0][name], profile[name]), name
    assert np.array_equal(s["histogram"]["density"][0], histogram["density"])
    assert np.array_equal(s["histogram"]["kgamma"][0], histogram["kgamma"])
    assert np.array_equal(document["histogram"][0]["edges"][:-1], histogram["lo"])


def test_the_module_takes_the_commands_degrees_and_thresholds(feret_command, tmp_path):
    """l= and the small-face thresholds give the numbers of --l and --face-area-min... ; without them the numbers
    differ (the thresholds change the counts and the network, l the columns)."""
    options = ["--l", "4,8", "--mean", "q,neighbours,index", "--histogram", "w8", "--along", "z", "--bins", "4",
               "--face-area-min-fraction", "0.02", "--edge-length-min", "2e-4", "--bulk-layers", "2"]
    run(feret_command, "summary", *options, POUR, "-o", tmp_path / "run")
    frames = table((tmp_path / "run.frames.tsv").read_text())
    profile = table((tmp_path / "run.profile.tsv").read_text())
    histogram = table((tmp_path / "run.histogram.tsv").read_text())
    (_, box, _, c, _), = parse_dump(POUR)
    t = feret.Tessellation(np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], ids=c["id"].astype(int), box=box)
    kwargs = dict(bulk_layers=2, mean=["q", "neighbours", "index"], histogram="w8", along="z", bins=4)
    s = feret.summary(t, l=[4, 8], face_area_min_fraction=0.02, edge_length_min=2e-4, **kwargs)
    columns = ["bulk", "phi", "volume_mean", "mean_q4", "mean_q8", "mean_neighbours", "mean_n5"]
    for name in columns:
        assert np.array_equal(s["frames"][name], frames[name]), name
    for name in ("cells", "mean_q8", "mean_neighbours"):
        assert np.array_equal(s["profile"][name][0], profile[name], equal_nan=True), name
    assert np.array_equal(s["histogram"]["density"][0], histogram["density"])
    plain = feret.summary(t, l=[4, 8], **kwargs)
    assert not np.array_equal(plain["frames"]["mean_neighbours"], frames["mean_neighbours"])
    assert not np.array_equal(plain["frames"]["bulk"], frames["bulk"])
    run(feret_command, "summary", "--l", "4,8", *options[2:10], "--bulk-layers", "2", POUR, "-o", tmp_path / "plain")
    assert np.array_equal(plain["frames"]["mean_neighbours"],
                          table((tmp_path / "plain.frames.tsv").read_text())["mean_neighbours"])
    for options, message in [({"l": [4]}, "l: applies to the columns q and w only"),
                             ({"mean": ["q"], "l": [13]}, "l: 13 is not a degree from 1 to 12"),
                             ({"histogram": "q8"}, "histogram: 'q8' is not a column"),
                             ({"face_area_min": -1}, "face_area_min: expected a finite number, not negative")]:
        with pytest.raises(ValueError, match=message):
            feret.summary(t, **options)


def test_the_module_refuses_what_the_command_refuses():
    (_, box, _, c, _), = parse_dump(EXAMPLES / "poured5k.dump")
    t = feret.Tessellation(np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], ids=c["id"].astype(int), box=box)
    for options, message in [({"along": "z", "bins": 0}, "bins must be at least 1"),
                             ({"mean": ["colour"]}, "mean: 'colour' is not a column"),
                             ({"histogram": "upper"}, "histogram: 'upper' needs a direction"),
                             ({"along": "z", "range": (1, 0)}, "range needs LO < HI")]:
        with pytest.raises(ValueError, match=message):
            feret.summary(t, **options)
    # An empty bulk: counts, no means.
    s = feret.summary(t, bulk_layers=50, mean=["neighbours"])
    assert s["frames"]["bulk"][0] == 0 and np.isnan(s["frames"]["phi"][0]) and np.isnan(s["frames"]["mean_neighbours"][0])


def test_plot_summary_draws_a_picture(tmp_path):
    pytest.importorskip("matplotlib")
    (_, box, _, c, _), = parse_dump(EXAMPLES / "periodic.dump")[:1]
    t = feret.Tessellation(np.column_stack([c["x"], c["y"], c["z"]]), c["radius"], ids=c["id"].astype(int), box=box,
                           periodic=(True, True, False))
    feret.plot_summary(feret.summary([t, t], along="z", bins=6, histogram="volume"), tmp_path / "summary.png")
    assert (tmp_path / "summary.png").read_bytes()[1:4] == b"PNG"

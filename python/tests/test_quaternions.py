"""directions_from_quaternions: hand-worked rotations, and the command's --quaternion convention."""

import numpy as np
import pytest

import feret
from conftest import EXAMPLES, parse_dump, run_command, same_bits, write_dump

H = np.sqrt(0.5)


@pytest.mark.parametrize("q, axis, expected", [
    ((1, 0, 0, 0), "x", (1, 0, 0)),
    ((1, 0, 0, 0), 1, (0, 1, 0)),
    ((1, 0, 0, 0), "z", (0, 0, 1)),
    ((H, 0, 0, H), "x", (0, 1, 0)),     # 90 degrees about z: x goes to y,
    ((H, 0, 0, H), "y", (-1, 0, 0)),    # y to -x,
    ((H, 0, 0, H), 2, (0, 0, 1)),       # z stays
    ((0, 1, 0, 0), "y", (0, -1, 0)),    # 180 degrees about x
    ((2, 0, 0, 2), "x", (0, 1, 0)),     # not a unit quaternion: divided by its length first
    ((H, H, 0, 0), "z", (0, -1, 0)),    # 90 degrees about x: z goes to -y
])
def test_hand_worked_rotations(q, axis, expected):
    d = feret.directions_from_quaternions(np.array([q], dtype=float), axis)
    assert d.shape == (1, 3) and d.dtype == np.float64
    assert np.allclose(d[0], expected, rtol=0, atol=1e-15)


def test_same_directions_as_the_command(feret_command, tmp_path):
    timestep, box, flags, columns, _ = parse_dump(EXAMPLES / "periodic.dump")[0]
    rng = np.random.default_rng(9)
    q = rng.normal(size=(len(columns["id"]), 4))
    columns.update(zip(["qw", "qi", "qj", "qk"], q.T))
    path = tmp_path / "turned.dump"
    write_dump(path, [(timestep, box, flags, columns)])
    expected = run_command(feret_command, ["extents", path, "--quaternion", "qw,qi,qj,qk", "--body-axis", "y"],
                           tmp_path)[timestep]
    t = feret.Tessellation(columns["id"], np.column_stack([columns["x"], columns["y"], columns["z"]]),
                           columns["radius"], box=box, periodic=(True, True, False))
    lower, upper = t.extents(feret.directions_from_quaternions(q, "y"))
    at = np.searchsorted(expected["id"], columns["id"])
    assert same_bits(lower, expected["lower"][at]) and same_bits(upper, expected["upper"][at])

"""Radical Voronoi cells of sphere packings, measured along each particle's direction.

The same measurements as the ``feret`` command, through the same library
calls, so the numbers are the command's bit for bit: the extents of every
particle's cell along its direction (from its centre), the cell's volume,
and its cut-volume profile.

    import numpy as np
    import feret

    for k, frame in enumerate(feret.read_dump("examples/poured5k.dump")):
        c = frame.columns
        centres = np.column_stack([c["x"], c["y"], c["z"]])
        t = feret.Tessellation(centres, c["radius"], ids=c["id"], box=frame.box, periodic=frame.periodic)
        d = np.column_stack([c["vx"], c["vy"], c["vz"]])
        m = t.measure(d, slices=100)   # m.lower, m.upper, m.volume, m.boundary: (n,); m.profile: (n, 101)
        feret.write_dump("cells.dump.gz", frame, append=k > 0,   # for OVITO (write_vtk for ParaView)
                         lower=m.lower, upper=m.upper, volume=m.volume, boundary=m.boundary, profile=m.profile)

Every array a function takes or returns is aligned with the input rows: row i
of a result belongs to input row i. Faults in the inputs raise ValueError
naming the argument and the first row at fault, e.g. ``centres: row 17: the
centre's y is not a finite number``.
"""

import os
from typing import Iterable, Iterator, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Reals = npt.ArrayLike
_Bounds = Union[npt.ArrayLike, Sequence[Tuple[float, float]]]
_Float64Array = npt.NDArray[np.float64]
_BoolArray = npt.NDArray[np.bool_]

class Frame:
    """One frame of a dump: its header and its columns."""

    @property
    def timestep(self) -> int:
        """The frame's timestep."""
    @property
    def box(self) -> _Float64Array:
        """(3, 2) float64: lo, hi per axis x, y, z, as the dump writes them.

        For a tilted box (``ITEM: BOX BOUNDS xy xz yz ...``), the box's own
        bounds: the bounding box written less the tilts (xlo = xlo_bound -
        min(0, xy, xz, xy + xz), xhi = xhi_bound - max(0, xy, xz, xy + xz),
        ylo = ylo_bound - min(0, yz), yhi = yhi_bound - max(0, yz)).
        Passed to Tessellation(box=...), the upper bound of a non-periodic
        axis belongs to the box, as the feret command takes a dump's box.
        """
    @property
    def tilt(self) -> _Float64Array:
        """(3,) float64: the tilt factors xy, xz, yz; zeros for a box without them.

        Passed to Tessellation(tilt=...) with box=Frame.box; write_dump
        writes a tilted frame's header back as it was read.
        """
    @property
    def periodic(self) -> Tuple[bool, bool, bool]:
        """Whether each axis x, y, z is periodic (its boundary flag is "pp")."""
    @property
    def box_flags(self) -> Tuple[str, str, str]:
        """The boundary flags as written, e.g. ("ff", "ff", "pp")."""
    @property
    def columns(self) -> dict[str, _Float64Array]:
        """The columns by name, each an (atoms,) float64 array with the rows in file order.

        Every column is float64, the ``id`` column too (exact for every ID
        that fits a C int); where a name repeats, the first column of that
        name.
        """
    @property
    def first_atom_line(self) -> int:
        """The line of the file (1-based) that holds row 0; row r is on line first_atom_line + r."""
    @property
    def atoms(self) -> int:
        """The number of atoms (rows) of the frame."""
    @property
    def local(self) -> bool:
        """Whether the frame is a dump local (``ITEM: ENTRIES``, as ``feret neighbours`` writes).

        Its rows are entries (one a face between two particles), not atoms;
        write_dump writes such a frame back as a dump local, rows in their order.
        """

class DumpReader(Iterator[Frame]):
    """The frames of a dump file, read one at a time (see read_dump)."""

    def __iter__(self) -> "DumpReader": ...
    def __next__(self) -> Frame: ...

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

def read_dump(path: Union[_Path, Iterable[_Path]],
              columns: Optional[Iterable[str]] = None) -> DumpReader:
    """The frames of LAMMPS/LIGGGHTS ``dump custom`` text files, plain or compressed (gzip ``.gz``, zstd ``.zst``).

    It reads every format ``read_frames`` reads, as ``read_frames`` does.

    ``path`` is one file or a sequence of them, read as the feret command
    reads its inputs: several files yield their frames in ascending timestep
    order (a timestep in two files is a fault), a name with ``%`` stands
    for the per-processor files of one dump (``%`` replaced by 0, 1, 2, ...),
    whose pieces of each timestep are joined into one frame (``first_atom_line``
    is then the first piece's), and a name with ``*`` for the files of one
    timestep each (``*`` replaced by the timestep, ``post/dump.*.txt``; with
    ``%`` too, ``post/dump.%.*.txt``). A single file yields its frames in
    file order.

    Frames are read lazily, one per iteration: only the frame being read and
    the frames you keep are in memory. The reader accepts what the feret
    command accepts (see include/feret/dump.hh). ``columns`` keeps only the
    named columns (each must be present in every frame); None keeps all of
    them. Values may be ``nan``, ``-nan``, ``inf`` or ``-inf`` (as the
    command's ``--format dump`` writes them): they read as float nan and inf.
    A name that ``ITEM: ATOMS`` gives twice raises ValueError naming both
    positions when that column would be returned (asked for in ``columns``,
    or with None); ``columns`` can read the others.

    Column names are the file's bytes decoded as UTF-8; a byte that is not
    UTF-8 reads as a lone surrogate, as os.fsdecode() reads it ("caf\\udce9"
    for Latin-1 "café"), and the same name asks for that column in
    ``columns``.

    The files are opened at once: a file that cannot be opened, pieces
    numbered with a gap, or a name with ``*`` that no file matches, raise
    OSError;
    a path holding a NUL character raises ValueError. A fault in the text
    raises ValueError "PATH: line L: MESSAGE" when the frame holding it is
    read, and ends the iteration; bytes of the file that are not UTF-8 show
    in the message as \\xNN escapes.
    """

def read_frames(path: Union[_Path, Iterable[_Path]],
                columns: Optional[Iterable[str]] = None) -> DumpReader:
    """The frames of a file of any format the feret command reads, each the ``Frame`` a ``dump custom``
    with the same numbers gives.

    The format is told by the file's content, not its name: a dump (plain,
    ``.gz`` or ``.zst``, read as ``read_dump`` reads it), a LAMMPS data file
    (one frame: the box, the ``Atoms`` section of style sphere or a hybrid
    style holding it as the columns ``id type diameter density x y z``, image
    flags ``ix iy iz``; every axis periodic, as a data file does not record
    its boundaries), extended XYZ (every frame; ``Lattice=``, ``Origin=``,
    ``pbc=``, ``Properties=`` as columns, ``pos`` as ``x y z``; IDs 1, 2, ...
    when there is no ``id``), a HOOMD GSD file (every frame; ``id`` 1, 2, ...,
    ``type`` (the typeid), ``x y z``, ``diameter``, ``quatw quati quatj quatk``
    and the other particle chunks it holds; the box from -L/2 to L/2,
    periodic) or a legacy VTK POLYDATA file (LIGGGHTS ``dump custom/vtk``; its
    point data arrays as columns, the timestep from the number in its name,
    the box from LIGGGHTS' ``boundingBox`` file beside it). Several paths, and
    the files a name with ``*`` stands for, are one run's frames in
    ascending timestep order whatever their formats, merged as several
    dumps are (a timestep in two files raises ValueError naming both). Faults are those of ``read_dump``; a file in no format read, or
    a particle file (it has no box), raises OSError. Rows of a binary file have
    ``first_atom_line`` 1: a row's line is its place in the frame.
    """

def write_hdf5(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], frame: Frame,
               **columns: _Reals) -> None:
    """Writes ``frame``'s timestep and ``id`` column with named per-row columns as an HDF5 table, as
    ``feret -o NAME.h5`` writes it (the same bytes for the same columns).

    Rows go in ascending ID order; each keyword is a dataset of that name
    (float64, or uint8 for a bool array, as ``boundary``), with the
    attributes ``name`` and ``unit`` (the command's unit for a result name,
    else ``1``), beside ``timestep``, ``id``, ``frames/timestep`` and
    ``frames/start``. A column of the wrong length raises ValueError; a file
    that cannot be written OSError.
    """

def write_lammps(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], frame: Frame,
                 **columns: _Reals) -> None:
    """Writes ``frame`` and named per-row columns as a LAMMPS data file, as ``feret --format lammps`` writes it.

    The atoms in the sphere style (``id type diameter density x y z``, rows in
    ascending ID order): ``frame.columns`` must hold ``id``, ``x``, ``y``,
    ``z`` and ``radius`` (or ``diameter``); ``type`` and ``density`` are
    taken where the frame has them, else 1. The keyword columns, in their
    order, make the section ``Cells`` that LAMMPS reads as per-atom
    properties: ``fix cells all property/atom d_NAME ...`` then ``read_data
    PATH fix cells NULL Cells``. A (rows, k) table gives k columns (NAME0
    ...; ``profile`` gives p0 ... pS). Values must be finite (LAMMPS reads
    no nan): ValueError otherwise, as for a column of the wrong length or a
    type that is no positive integer. The file is staged and renamed into
    place; OSError when it cannot be written. A ``*`` in the file's name
    stands for the frame's timestep (``"cells.*.data"``, as ``feret -o
    'cells.*.data'`` names a file a frame): one call a frame writes the
    files a LAMMPS loop over the timesteps reads.
    """

def write_dump(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], frame: Frame, *,
               append: bool = False, **columns: _Reals) -> None:
    """Writes ``frame`` and named per-row columns as one frame of a LAMMPS ``dump custom`` file.

    The text is the one ``feret --format dump`` writes, so OVITO opens it
    as it opens the input: the frame's header (timestep, box flags
    and bounds as read), then ``ITEM: ATOMS`` with the frame's columns in
    their order and then ``columns`` in the order given, one line per row in
    ascending ID order (file order when the frame has no ``id`` column).
    Every number is written in the shortest text that reads back to the same
    double, integral values as integers. Each column is (atoms,) numbers or
    bools (written 1 and 0); an (atoms, k) array gives k columns NAME0 ...
    NAME(k-1), and ``profile`` gives p0 ... pS as the command names them::

        feret.write_dump("cells.dump", frame, lower=m.lower, upper=m.upper, volume=m.volume,
                         boundary=m.boundary, profile=m.profile)

    ``append=False`` (the default) replaces the file: the frame is written
    to a temporary file beside it and renamed onto it, so running a notebook
    cell again gives the same file. ``append=True`` adds the frame after the
    ones already there (creating the file if need be): call it so for every
    frame after the first. A path ending in ``.gz`` is written gzip-compressed,
    one gzip member per call, which gzip readers (and read_dump) take in turn.

    Raises ValueError for a column whose name the frame has already, whose
    name is empty or holds white space, whose length is not the frame's,
    or which holds a value that is not a finite number (a dump cannot hold
    it); OSError when the file cannot be written.
    """

def write_vtk(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"], frame: Frame,
              **columns: _Reals) -> None:
    """Writes one frame's particles as VTK XML PolyData (.vtp), which ParaView opens.

    Points at the frame's x, y, z, with the point arrays id, radius (the
    column radius, or half of diameter) and every keyword array: (n,)
    numbers or bools, or (n, k) tables written as one array of k
    components (profile=m.profile). Rows in ascending id order, every value
    the same double, as ``feret ... -o NAME.vtp`` writes them. Raises
    ValueError for a column of the wrong length or a name given twice,
    OSError when the file cannot be written (an earlier file stays).
    """

class Measurements:
    """Every cell measured along its row's direction, from one pass over the cells (Tessellation.measure).

    Rows with an empty cell (cut away entirely by its neighbours or the
    clip region) read 0 everywhere. len() is the number of rows.
    """

    @property
    def lower(self) -> _Float64Array:
        """(n,) float64: the lowest projection of the cell's vertices on the direction, from the particle's centre."""
    @property
    def upper(self) -> _Float64Array:
        """(n,) float64: the highest projection."""
    @property
    def volume(self) -> _Float64Array:
        """(n,) float64: the cell's volume."""
    @property
    def boundary(self) -> _BoolArray:
        """(n,) bool: the cell has a face on the box's bounds or on a clip plane (the command's column boundary)."""
    @property
    def profile(self) -> Optional[_Float64Array]:
        """(n, slices + 1) float64: the cut-volume profile (see Tessellation.profile), or None without slices."""
    @property
    def slices(self) -> Optional[int]:
        """The profile's number of slices, or None."""
    @property
    def empty(self) -> int:
        """How many cells are cut away entirely."""
    def __len__(self) -> int:
        """The number of rows n."""

class Tessellation:
    """Particles in a box and their radical Voronoi tessellation (weighted by the radii), built once.

    The constructor checks the particles and builds the tessellation with
    the feret command's library calls, on all CPUs of the process's affinity
    mask unless ``threads`` says otherwise, with the GIL released. It takes
    a copy of the arrays first: changing them afterwards changes nothing.
    Every measurement is a pass over the held cells, also with the GIL
    released; passes on one Tessellation from several threads take turns
    (two Tessellations compute at once).

    Row i of every result belongs to input row i. The particles go into the
    tessellation in ascending ID order whatever the order of the rows, as
    the feret command puts them in, so the numbers are the command's for
    the same frame, bit for bit.
    """

    @overload
    def __init__(
        self,
        ids: _Reals,
        centres: _Reals,
        radii: Union[_Reals, float],
        *,
        box: _Bounds,
        periodic: Sequence[bool] = (False, False, False),
        clip: Optional[_Bounds] = None,
        threads: Optional[int] = None,
        tilt: _Reals = (0.0, 0.0, 0.0),
    ) -> None:
        """The IDs first, as positional arguments: Tessellation(ids, centres, radii, box=...)."""
    @overload
    def __init__(
        self,
        centres: _Reals,
        radii: Union[_Reals, float],
        *,
        box: _Bounds,
        periodic: Sequence[bool] = (False, False, False),
        clip: Optional[_Bounds] = None,
        threads: Optional[int] = None,
        ids: Optional[_Reals] = None,
        tilt: _Reals = (0.0, 0.0, 0.0),
    ) -> None:
        """Takes a copy of the particles, checks them and builds their tessellation.

        centres: (n, 3) x, y, z of every particle.
        radii: (n,) radii, finite and not negative, or one number for all.
        ids: None (the rows are particles 1 .. n), or (n,) positive integers
            within the range of a C int, each given once; integer arrays, or
            floats holding whole numbers (a dump's ``id`` column). Also the
            first positional argument of the other form.
        box: ((x0, x1), (y0, y1), (z0, z1)), e.g. Frame.box. The box is taken
            as the feret command takes a dump's box: on an axis that is not
            periodic, centres must lie in [lo, hi], the upper bound included;
            on a periodic axis the cells tile [lo, hi) and a centre any
            distance beyond it is wrapped into it (exactly: a whole number of
            box lengths away is the same centre). No side may be thinner
            than 1e-6 of the longest. (The command's --box, taken exactly as
            given, has no Python counterpart: pass the bounds a dump would
            state.)
        periodic: for x, y, z, whether the axis is periodic (e.g.
            Frame.periodic): 3 bools, numpy bools or the integers 0 and 1.
        clip: None, or ((x0, x1), (y0, y1), (z0, z1)): every cell is cut by
            the six planes of this region, which must lie inside the box, on
            no periodic axis (the command's --clip). None in place of an
            axis's bounds leaves that axis uncut, so that a partly periodic
            box is cut along its other axes: (None, None, (z0, z1)), the
            command's --clip-z. In a tilted box the bounds lie within its
            bounding box; across x (y) it needs xy = 0 with y periodic and xz = 0
            with z periodic (yz = 0 with z periodic).
        threads: worker threads, any integer (numpy's too) from 1 to 2^31 - 1;
            None uses every CPU (at most one per 2,000 particles). The results
            do not depend on it.
        tilt: the tilt factors xy, xz, yz of a tilted (triclinic) box, e.g.
            Frame.tilt: the box is then the parallelepiped at (x0, y0, z0)
            spanned by (x1 - x0, 0, 0), (xy, y1 - y0, 0) and (xz, yz, z1 -
            z0), periodic along those edges where ``periodic`` says so and
            bounded by its own faces elsewhere; no clip region.

        Raises ValueError naming the argument and, for a fault of a row, the
        first row at fault: a wrong shape or dtype, a value that is not
        finite, an ID given twice or out of range, a negative radius, a
        centre outside a non-periodic axis, a flat or too thin box, a clip
        region outside the box, two particles closer together than the
        tessellation can tell apart.
        """
    def __len__(self) -> int:
        """The number of particles n."""
    def __repr__(self) -> str:
        """The particles held, the box, its periodic axes and the clip region, e.g.
        ``<feret.Tessellation of 5000 particles in [0, 0.036] x [0, 0.036] x [0, 0.0756], walls on x y z>``
        (``periodic on x y, walls on z``; ``, clipped to [x0, x1] x [y0, y1] x [z0, z1]`` with ``clip``)."""
    def measure(self, directions: _Reals, slices: Optional[int] = None) -> Measurements:
        """Every cell's extents along its direction, its volume and, with ``slices``, its profile: one pass.

        directions: as extents(). slices: None (no profile) or 1 to
        1,000,000, any integer (numpy's too). The numbers are those of
        extents(), volumes() and profile(), bit for bit. Faults as extents().
        """
    def extents(self, directions: _Reals) -> Tuple[_Float64Array, _Float64Array]:
        """(lower, upper), (n,) float64 each: the cell's extents along its direction.

        directions: (n, 3) vectors, one a row, or one (3,) vector for every
        row (the same bits as the (n, 3) array of it, as the command's
        --direction). They need not be unit vectors: each is divided by its
        length as the command does it (zero, non-finite or underflowing
        lengths raise ValueError "directions: row R: ...").
        lower (upper) is the lowest (highest) projection of the cell's
        vertices on the direction, measured from the particle's centre. A
        cell cut away entirely (by its neighbours or by ``clip``) reads 0, 0.
        Also raises ValueError when the cell volumes do not add up to the
        volume of the box (or the clip region).
        """
    def volumes(self) -> _Float64Array:
        """(n,) float64: every cell's volume (0 for a cell cut away entirely). Faults as extents()."""
    def profile(self, directions: _Reals, slices: int = 100) -> _Float64Array:
        """(n, slices + 1) float64: the cut-volume profile of every cell along its direction.

        Entry k of a row is the volume of the part of the cell below the
        plane across the direction at lower + k (upper - lower) / slices: entry
        0 is 0, entry ``slices`` the whole cell's volume (equal to volumes()
        to rounding). slices: 1 to 1,000,000. Faults as extents().
        """
    def cells(self, columns: Optional[Sequence[str]] = None, *, l: Optional[Sequence[int]] = None,
              face_area_min: float = 0, face_area_min_fraction: float = 0,
              edge_length_min: float = 0) -> dict[str, np.ndarray]:
        """{column: (n,) array}: the chosen properties of every cell, by row, as ``feret cells --columns``.

        columns: names from volume, area, faces, neighbours, phi, index,
        centroid, mean_width, min_width, max_width, minkowski, beta,
        boundary, solid (the volume of the particle's sphere inside its
        cell), phi_solid (solid / volume), x, y, z, radius (the particle's
        centre and radius as given), and the Minkowski structure metrics q
        and w and tensors w000 ... w300, w010 ... w310, w020 ... w320, w102,
        w202 and their eigenvalues w020_eig ... w202_eig, boundary_distance (default: volume,
        area, faces, neighbours, phi, boundary). l: the degrees of q and w,
        each 1 to 12 (default 4, 6; only with q or w). The keys are the
        command's column names: index gives n3 ... n10, centroid cx cy cz,
        minkowski w_xx w_yy w_zz w_xy w_xz w_yz, q q4 q6 (q<l> for each l),
        a vector such as w010 w010_x w010_y w010_z, a tensor w020_xx ...
        w020_yz, w020_eig w020_l1 w020_l2 w020_l3 w020_beta. Counts
        (faces, neighbours, n3 ... n10) are int64, boundary bool, the others
        float64, in the box's units; a cell cut away entirely reads 0. The
        numbers are the command's, bit for bit. Raises ValueError for an
        unknown or repeated name and for lower and upper (they need a
        direction: extents()), and as extents() when the volumes do not add up.
        face_area_min, face_area_min_fraction, edge_length_min: the
        command's --face-area-min, --face-area-min-fraction and
        --edge-length-min (0: off; ValueError for a negative or non-finite
        one): small faces left out of faces, neighbours and n3 ... n10.
        """
    def neighbours(self, *, face_area_min: float = 0, face_area_min_fraction: float = 0,
                   edge_length_min: float = 0) -> dict[str, np.ndarray]:
        """The neighbour network: one entry a face between two particles, seen from each side.

        Keys: id and neighbour ((m,) int64: the cell's particle and the one
        across the face, entries by ascending id, then in the order of the
        cell's faces), area and distance ((m,) float64: the face's area and
        the distance between the two centres, across a periodic bound to
        the image the face is shared with), normal ((m, 3) float64: the
        face's outward unit normal), gap ((m,) float64: distance less both
        radii, negative for overlapping spheres), image ((m, 3) int64: the
        box lengths along x, y, z the neighbour's periodic image the face is
        shared with is shifted by, the centres taken wrapped into the box;
        0 0 0 inside it). Faces on the box's bounds and ``clip``
        are left out. The numbers are ``feret neighbours``', bit for bit.
        The thresholds leave small faces out as cells() does, both sides of
        a face alike. Raises ValueError when a face is not seen alike from
        both sides, or as extents().
        """

def summary(tessellations: Union[Tessellation, Sequence[Tessellation]], *, timesteps: Optional[Sequence[int]] = None,
            bulk_layers: int = 1, volume_min: Optional[float] = None, mean: Optional[Sequence[str]] = None,
            along: Optional[str] = None, radial: Optional[Tuple[float, float]] = None, bins: int = 20,
            range: Optional[Tuple[float, float]] = None, histogram: Optional[str] = None,
            average: bool = False, l: Optional[Sequence[int]] = None, face_area_min: float = 0,
            face_area_min_fraction: float = 0, edge_length_min: float = 0) -> dict[str, dict[str, np.ndarray]]:
    """The aggregates ``feret summary`` writes, of one tessellation or a sequence of them (a frame each), as arrays.

    The bulk: cells at least bulk_layers steps through the neighbour network
    from the nearest cell on the bounds (cells.hh's boundary_distance),
    empty cells left out. Returns {"frames": {...}, "profile": {...},
    "histogram": {...}} ("profile" with along or radial, "histogram" with
    histogram):
      frames: (f,) arrays timestep (the given ones, else 0, 1, ...),
        particles, empty, on_bounds, bulk, phi (sum of solid / sum of cell
        volume over the bulk, a cell's solid its sphere's volume inside
        it), volume_mean, volume_sd (the population's), k (the
        k-gamma's (volume_mean - volume_min)^2 / volume_sd^2, Aste and Di
        Matteo 2008), volume_min (the regular dodecahedron around each
        bulk sphere, averaged; or the given volume_min), mean_C for every
        column of ``mean`` (index gives mean_n3 ... mean_n10); nan where
        the bulk is empty.
      profile: every non-empty cell by where its centre lies: slabs along
        "x", "y" or "z", or cylindrical shells around the vertical axis at
        radial = (x, y), ``bins`` of them over ``range`` (default: the box,
        or the largest circle around the axis inside it); (p,) timestep,
        frames; (p, bins + 1) edges; (p, bins) cells, volume, solid (sums),
        phi = solid / volume, mean_C; axis. With average, one profile of
        every frame's cells together (p = 1), else one a frame.
      histogram: of the named column over the bulk, ``bins`` bins over its
        range: column, timestep, frames, edges, count, density (of unit
        area), and for volume kgamma (the k-gamma density at each bin's
        centre), k, volume_mean, volume_min.
    l: the degrees of q and w (the command's --l; default 4, 6), for a mean
    of q or w (mean_q4 ...) or a histogram of one (histogram="q8"). The
    small-face thresholds face_area_min, face_area_min_fraction and
    edge_length_min are the command's --face-area-min, ... (0: off): small
    faces left out of the counts (neighbours, faces, index) and of the
    network the bulk is chosen by, as Tessellation.cells takes them.
    The numbers are the command's, bit for bit. Raises ValueError as the
    command refuses its options (bins below 1, a range with lo >= hi, an
    unknown column, lower and upper, which need a direction, l without q or
    w, a negative threshold).
    """

def plot_summary(result: dict, path: str, length_unit: str = "the dump's length unit") -> object:
    """Draws a summary() into the picture `path` with matplotlib: the last profile, the last histogram with its
    k-gamma curve, and the time series of the bulk's packing fraction (with more than one frame, or nothing else).
    Returns the matplotlib figure."""

def directions_from_quaternions(q: _Reals, body_axis: Union[str, int]) -> _Float64Array:
    """(n, 3) float64: every particle's body axis turned by its orientation quaternion.

    q: (n, 4) quaternions w, i, j, k (LAMMPS quatw, quati, quatj, quatk;
    LIGGGHTS quat1 .. quat4), the rotation of the body frame into the space
    frame; each is divided by its length first. body_axis: "x", "y", "z" or
    0, 1, 2. The same directions as the command's --quaternion W,I,J,K
    --body-axis AXIS, unit vectors to rounding. A quaternion of zero,
    non-finite or underflowing length raises ValueError "q: row R: ...".
    """

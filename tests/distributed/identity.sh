#!/usr/bin/env bash
# Distributed runs give the bytes of one process: every case of the table
# below is run by plain feret, then under `mpirun -np P` for P = 1..4 (more
# ranks than CPUs: --oversubscribe), and the table, the dump output and the
# census lines on standard error must match byte for byte (a .gz output once
# decompressed: its members are cut where each process packs them; VTK
# files of one frame, .vtp and .vtu, as they are).
#   identity.sh FERET MAKE_PACKING EXAMPLES WORK [CASE...]
set -euo pipefail
feret=$1 make_packing=$2 examples=$3 work=$4
shift 4
mkdir -p "$work"
cd "$work"

# Fixtures: a periodic packing of 10^5 spheres, a small one, and the walled
# dump and the periodic one (four frames) cut into per-processor files.
[ -s big.particles ] || "$make_packing" --count 100000 --seed 11 big.particles big.orient
[ -s small.particles ] || "$make_packing" --count 2000 --seed 5 --margin 0.1 small.particles small.orient
# cut_pieces PARTS DUMP NAME: the frames of DUMP cut into NAME.0.dump, NAME.1.dump, ...,
# the atoms of each frame dealt out in turn.
cut_pieces() {
  awk -v parts="$1" -v name="$3" '
    /^ITEM: TIMESTEP/ { atoms = 0; for (p = 0; p < parts; ++p) head[p] = "" }
    /^ITEM: NUMBER OF ATOMS/ { getline n; for (p = 0; p < parts; ++p) head[p] = head[p] "ITEM: NUMBER OF ATOMS\n" int(n / parts + (p < n % parts)) "\n"; next }
    /^ITEM: ATOMS/ { for (p = 0; p < parts; ++p) printf "%s%s\n", head[p], $0 > (name "." p ".dump"); atoms = 1; k = 0; next }
    atoms { print > (name "." (k++ % parts) ".dump"); next }
    { for (p = 0; p < parts; ++p) head[p] = head[p] $0 "\n" }
  ' "$2"
}
cut_pieces 3 "$examples/poured5k.dump" pieces
cut_pieces 5 "$examples/periodic.dump" periodic-pieces
# cut_steps PARTS DUMP NAME: each frame of DUMP cut into NAME.0.T.dump, NAME.1.T.dump, ...
# (T its timestep), as the engines write `dump ... NAME.%.*.dump`.
cut_steps() {
  awk -v parts="$1" -v name="$3" '
    /^ITEM: TIMESTEP/ { getline t; head = "ITEM: TIMESTEP\n" t "\n"; next }
    /^ITEM: NUMBER OF ATOMS/ { getline n; next }
    /^ITEM: ATOMS/ {
      for (p = 0; p < parts; ++p) {
        file[p] = name "." p "." t ".dump"
        printf "%sITEM: NUMBER OF ATOMS\n%d\n%s%s\n", head, int(n / parts + (p < n % parts)), box, $0 > file[p]
      }
      box = ""; atoms = 1; k = 0; next
    }
    /^ITEM:/ { atoms = 0; box = box $0 "\n"; next }
    atoms { print > file[k++ % parts]; next }
    { box = box $0 "\n" }
  ' "$2"
}
cut_steps 3 "$examples/periodic.dump" periodic-steps
# The shear run's first frame (zero tilts) with its box in the general form
# (edge vectors and origin).
awk '
  /^ITEM: TIMESTEP/ && ++frames > 1 { exit }
  /^ITEM: BOX BOUNDS/ {
    print "ITEM: BOX BOUNDS abc origin", $7, $8, $9
    for (k = 0; k < 3; ++k) {
      getline
      printf "%.17g %.17g %.17g %.17g\n", k == 0 ? $2 - $1 : 0, k == 1 ? $2 - $1 : 0, k == 2 ? $2 - $1 : 0, $1
    }
    next
  }
  { print }
' "$examples/shear.dump" >shear-general.dump

# The periodic packing as a dump, its lines in shuffled order (so that each
# rank's share of the file holds IDs from everywhere), with its directions
# as columns, and ending without a line break.
if [ ! -s big.dump ]; then
  {
    printf 'ITEM: TIMESTEP\n7\nITEM: NUMBER OF ATOMS\n100000\nITEM: BOX BOUNDS pp pp pp\n0 1\n0 1\n0 1\n'
    printf 'ITEM: ATOMS id x y z radius dx dy dz\n'
    paste -d' ' big.particles <(cut -d' ' -f2- big.orient) | awk 'BEGIN { srand(3) } { print rand() "\t" $0 }' |
      sort -k1,1 | cut -f2-
  } | head -c -1 >big.dump
fi

# Its orientation file with one zero vector (measured without a direction).
[ -s big-zero.orient ] || awk '$1 == 777 { $2 = 0; $3 = 0; $4 = 0 } { print }' big.orient >big-zero.orient

# Three atoms of the periodic dump's first frame: fewer rows than ranks.
[ -s tiny.dump ] || awk 'NR == 4 { print 3; next } NR <= 12' "$examples/periodic.dump" >tiny.dump

# Those three atoms as a frame before the periodic dump's later frames: the
# HDF5 table's chunks (by the first frame's rows) fewer rows than a rank's.
[ -s growing.dump ] || { cat tiny.dump; awk '/^ITEM: TIMESTEP/ { getline t; keep = t > 5000; if (keep) print $0 "\n" t; next }
                                             keep' "$examples/periodic.dump"; } >growing.dump

# Directions by ID for the periodic dump's atoms (every frame has the same IDs).
[ -s periodic.orient ] || awk '/^ITEM: ATOMS/ { atoms = 1; next } /^ITEM:/ && atoms { exit }
                               atoms { print $1, sin($1), cos($1), 0.3 }' "$examples/periodic.dump" >periodic.orient

# Centres the ranks once filed into other blocks than the tessellation
# does: a lattice on the block borders of a periodic cube, and a centre
# exactly on a periodic upper bound. And a box 10^5 times thinner than it
# is wide, periodic, where a cell's reach spans the box many times over.
[ -s lattice.dump ] || awk 'BEGIN {
    L = 0.7; n = 9; printf "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n%d\nITEM: BOX BOUNDS pp pp pp\n", n ^ 3
    for (a = 0; a < 3; ++a) printf "0 %.17g\n", L
    print "ITEM: ATOMS id x y z radius"
    for (i = 0; i < n; ++i) for (j = 0; j < n; ++j) for (k = 0; k < n; ++k)
      printf "%d %.17g %.17g %.17g %.17g\n", ++id, (i + 0.5) * L / n, (j + 0.5) * L / n, (k + 0.5) * L / n, 0.2 * L / n }' >lattice.dump
[ -s on-bound.dump ] || awk 'BEGIN {
    srand(4); X = 11.549983386873654; Y = 13.425169748294142; Z = 13.206553732293703
    printf "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n40\nITEM: BOX BOUNDS pp pp pp\n0 %.17g\n0 %.17g\n0 13.206553732293703\n", X, Y
    print "ITEM: ATOMS id x y z radius"
    for (k = 1; k <= 40; ++k) printf "%d %.17g %.17g %s 0.5\n", k, rand() * X, rand() * Y, k == 1 ? "13.206553732293703" : rand() * Z }' >on-bound.dump
[ -s thin.dump ] || awk 'BEGIN {
    srand(6); printf "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n100\nITEM: BOX BOUNDS pp pp pp\n0 1e-5\n0 1\n0 1\n"
    print "ITEM: ATOMS id x y z radius"
    for (k = 1; k <= 100; ++k) printf "%d %.17g %.17g %.17g 1e-7\n", k, rand() * 1e-5, rand(), rand() }' >thin.dump

# Lattices whose centres are moved by 1e-10 and 1e-8 of the spacing, walled
# and mixed: ties between planes where the library gets cells wrong and the
# tessellation computes them again exactly, the same on every rank.
for jitter in 1e-10 1e-8; do
  [ -s "moved-$jitter.dump" ] || awk -v j="$jitter" 'BEGIN {
      srand(7); n = 10; printf "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n%d\nITEM: BOX BOUNDS ff pp pp\n", n ^ 3
      for (a = 0; a < 3; ++a) printf "0 %d\n", n
      print "ITEM: ATOMS id x y z radius"
      for (i = 0; i < n; ++i) for (k = 0; k < n; ++k) for (l = 0; l < n; ++l)
        printf "%d %.17g %.17g %.17g 0.5\n", ++id, i + 0.25 + j * (2 * rand() - 1), k + 0.25 + j * (2 * rand() - 1),
               l + 0.25 + j * (2 * rand() - 1) }' >"moved-$jitter.dump"
done

# The periodic dump in other formats: zstd-compressed, and as extended XYZ
# (every frame, its columns as properties, the box by Lattice and Origin).
[ -s periodic.dump.zst ] || zstd -q -c "$examples/periodic.dump" >periodic.dump.zst
[ -s periodic.xyz ] || awk '
  function flush() { if (n) { printf "%d\nLattice=\"%s 0 0 0 %s 0 0 0 %s\" Origin=\"%s %s %s\" Properties=id:I:1:species:S:1:pos:R:3:radius:R:1:velo:R:3 Timestep=%s pbc=\"%s\"\n%s", n, hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], lo[0], lo[1], lo[2], t, pbc, rows } rows = ""; n = 0 }
  /^ITEM: TIMESTEP/ { flush(); getline t; atoms = 0; next }
  /^ITEM: BOX BOUNDS/ { pbc = ""; for (a = 0; a < 3; ++a) pbc = pbc (a ? " " : "") ($(4 + a) == "pp" ? "T" : "F")
                       for (a = 0; a < 3; ++a) { getline; lo[a] = $1; hi[a] = $2 } next }
  /^ITEM: ATOMS/ { atoms = 1; next }
  /^ITEM:/ { atoms = 0; next }
  atoms { rows = rows sprintf("%s A %s %s %s %s %s %s %s\n", $1, $3, $4, $5, $6, $7, $8, $9); ++n }
  END { flush() }' "$examples/periodic.dump" >periodic.xyz

# Random polydisperse packings in tilted boxes, a frame a tilt "xy,xz,yz",
# the centres drawn in scaled coordinates (along a periodic axis some a
# period or two away) and the header the engines write (the bounding box
# and the tilts): tilted_packing COUNT SEED FLAGS TILTS SIDES.
tilted_packing() {
  awk -v n="$1" -v seed="$2" -v flags="$3" -v tilts="$4" -v sides="$5" 'BEGIN {
    srand(seed); split(sides, l, " "); split(flags, f, " "); frames = split(tilts, frame, ";")
    spacing = (l[1] * l[2] * l[3] / n) ^ (1 / 3)
    for (t = 1; t <= frames; ++t) {
      split(frame[t], tl, ","); xy = tl[1]; xz = tl[2]; yz = tl[3]
      printf "ITEM: TIMESTEP\n%d\nITEM: NUMBER OF ATOMS\n%d\nITEM: BOX BOUNDS xy xz yz %s\n", 1000 * t, n, flags
      lo = 0; if (xy < lo) lo = xy; if (xz < lo) lo = xz; if (xy + xz < lo) lo = xy + xz
      hi = 0; if (xy > hi) hi = xy; if (xz > hi) hi = xz; if (xy + xz > hi) hi = xy + xz
      printf "%.17g %.17g %.17g\n%.17g %.17g %.17g\n0 %.17g %.17g\n", lo, l[1] + hi, xy,
             (yz < 0 ? yz : 0), l[2] + (yz > 0 ? yz : 0), xz, l[3], yz
      print "ITEM: ATOMS id x y z radius"
      for (k = 1; k <= n; ++k) {
        for (a = 1; a <= 3; ++a) {
          s[a] = rand()
          if (f[a] == "pp" && rand() < 0.1) s[a] += int(4 * rand()) - 2
        }
        printf "%d %.17g %.17g %.17g %.17g\n", k, s[1] * l[1] + s[2] * xy + s[3] * xz, s[2] * l[2] + s[3] * yz,
               s[3] * l[3], spacing * (0.15 + 0.35 * rand())
      }
    }
  }'
}
# Fully periodic (the second frame's tilt more than half a side: reduced
# by a period), periodic but along z, periodic along x alone, and a box
# whose xy tilt flips by a side between frames and grows past it (tilt
# large, x periodic) on a bounded x.
[ -s tilted-ppp.dump ] || tilted_packing 3000 3 "pp pp pp" "1.5,-0.8,0.9;7.5,2,-1" "10 8 9" >tilted-ppp.dump
[ -s tilted-ppf.dump ] || tilted_packing 2000 4 "pp pp ff" "2.5,-1.5,1;-3,1,0.5" "10 8 9" >tilted-ppf.dump
[ -s tilted-pff.dump ] || tilted_packing 2000 5 "pp ff ff" "2.5,-1.5,1" "10 8 9" >tilted-pff.dump
[ -s tilted-flip.dump ] || tilted_packing 1500 6 "pp pp ff" "4.5,0,0;-5.5,0,0;13,2,-3" "10 8 9" >tilted-flip.dump
[ -s tilted-walls-x.dump ] || tilted_packing 1500 7 "ff pp pp" "3,-2,1.5" "10 8 9" >tilted-walls-x.dump
[ -s tilted-2e4.dump ] || tilted_packing 20000 8 "pp pp pp" "6,-3,2" "40 30 35" >tilted-2e4.dump
# A dense cluster and a few particles in the void around it: cells that
# reach past the first halo, which is deepened.
[ -s tilted-void.dump ] || awk 'BEGIN { srand(8); n = 505
    printf "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n%d\nITEM: BOX BOUNDS xy xz yz pp pp pp\n0 13.5 3\n0 8 1.5\n0 9 0\n", n
    print "ITEM: ATOMS id x y z radius"
    for (k = 1; k <= 500; ++k) printf "%d %.17g %.17g %.17g %.17g\n", k, 2 * rand(), 2 * rand(), 2 * rand(), 0.05 + 0.1 * rand()
    for (k = 501; k <= n; ++k) printf "%d %.17g %.17g %.17g %.17g\n", k, 3 + 7 * rand(), 3 + 5 * rand(), 3 + 6 * rand(), 0.1 }' >tilted-void.dump
# The walled shear run with every 50th centre lifted 2 mm: above the top
# wall for some (--skip-outside leaves them out).
[ -s shear-lifted.dump ] || awk 'NR > 9 && NR % 50 == 0 { $5 = $5 + 0.002 } { print }' "$examples/shear_walls.dump" >shear-lifted.dump
# A tilted LAMMPS data file.
[ -s tilted.data ] || cat >tilted.data <<'END'
LAMMPS data file via write_data, timestep = 7

4 atoms
1 atom types

0 2 xlo xhi
0 2 ylo yhi
0 2 zlo zhi
0.5 0 -0.25 xy xz yz

Atoms # sphere

1 1 0.9 1 0.5 0.5 0.5
2 1 0.9 1 1.5 0.5 0.5
3 1 0.9 1 0.75 1.5 1.5
4 1 0.9 1 1.75 1.5 1.5
END
# The periodic dump's four frames in four formats, for one run of them all:
# a data file, an extended XYZ frame, a zstd dump and a plain dump.
if [ ! -s mixed-20000.dump ]; then
  awk '/^ITEM: TIMESTEP/ { getline t; f = "mixed-" t ".dump"; print "ITEM: TIMESTEP" > f; print t > f; next } { print > f }' \
    "$examples/periodic.dump"
  "$feret" cells --columns volume --frames 5000 -o mixed.5000.data mixed-5000.dump 2>/dev/null
  zstd -q -f mixed-15000.dump -o mixed-15000.dump.zst
  awk 'NR > 402 && NR <= 804' periodic.xyz >mixed-10000.xyz
fi

# name|arguments (OUT: the output file's name)[|VARIABLE=VALUE, or a command
# that runs every run, e.g. prlimit]
cases=(
  "walls-halo1|profile --slices 10 --threads 2 --direction 0 0 1 $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "periodic-1e5-halo1|extents --box 0 1 0 1 0 1 --periodic xyz --orientation-file big.orient big.particles -o OUT|FERET_HALO_LAYERS=1"
  "walls|profile --direction 0 0 1 $examples/poured5k.dump -o OUT"
  "walls-threads2|extents --threads 2 --orientation-file $examples/poured5k.orientations $examples/poured5k.dump -o OUT"
  "walls-stdout|extents --threads 1 --direction 1 0 0 $examples/poured5k.dump"
  "clip|profile --slices 8 --direction 0 1 0 --clip 0.005 0.03 0.005 0.03 0.002 0.02 $examples/poured5k.dump -o OUT"
  "periodic-frames|profile --slices 20 --orientation vx,vy,vz --threads 2 $examples/periodic.dump -o OUT"
  "periodic-dump-format|extents --orientation vx,vy,vz --format dump $examples/periodic.dump -o OUT"
  "pieces|extents --direction 0 0 1 pieces.%.dump -o OUT"
  "periodic-pieces|extents --orientation vx,vy,vz --format dump periodic-pieces.%.dump -o OUT"
  "periodic-steps|profile --slices 5 --orientation vx,vy,vz --format dump periodic-steps.%.*.dump -o OUT"
  "margin-gzip|extents --box -0.5 1.5 -0.5 1.5 -0.5 1.5 --orientation-file small.orient small.particles -o OUT.gz"
  "margin-gzip-dump|profile --slices 500 --format dump --box -0.5 1.5 -0.5 1.5 -0.5 1.5 --orientation-file small.orient small.particles -o OUT.gz"
  "periodic-1e5|extents --box 0 1 0 1 0 1 --periodic xyz --orientation-file big.orient big.particles -o OUT"
  "periodic-1e5-dump|profile --slices 6 --threads 2 --orientation dx,dy,dz big.dump -o OUT"
  # more text a rank than it keeps (at 1 and 2 ranks): formatted again as it is written, on 3 workers
  "long-rows-1e5|profile --threads 3 --orientation dx,dy,dz big.dump -o OUT"
  "periodic-1e5-dump-halo1|extents --orientation dx,dy,dz --format dump big.dump -o OUT|FERET_HALO_LAYERS=1"
  "periodic-1e5-dump-orientation-file|profile --slices 4 --zero-direction nan --orientation-file big-zero.orient big.dump -o OUT"
  "frames-orientation-file|profile --slices 4 --orientation-file periodic.orient --format dump $examples/periodic.dump -o OUT"
  "frames-last|extents --frames last --orientation vx,vy,vz $examples/periodic.dump -o OUT"
  "frames-listed|profile --slices 4 --frames 5000,12000:20000:4000 --orientation vx,vy,vz $examples/periodic.dump"
  "lattice-borders|extents --direction 0 0 1 lattice.dump -o OUT"
  "on-periodic-bound|profile --slices 5 --direction 0 0 1 on-bound.dump -o OUT"
  "thin-periodic|extents --direction 0 0 1 thin.dump -o OUT|prlimit --as=1000000000"
  "moved-lattice-cells|cells --columns volume,area,faces,neighbours,index,centroid,minkowski moved-1e-10.dump -o OUT|FERET_HALO_LAYERS=1"
  "moved-lattice-neighbours|neighbours --columns area,distance,normal moved-1e-8.dump -o OUT"
  "moved-lattice-profile|profile --slices 6 --threads 2 --direction 0 0 1 moved-1e-10.dump -o OUT"
  "cells-walls|cells --columns volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,minkowski,beta,boundary $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "cells-periodic-1e5|cells --box 0 1 0 1 0 1 --periodic xyz big.particles -o OUT"
  "cells-clip-dump|cells --columns lower,upper,neighbours,beta --direction 0 1 0 --clip 0.005 0.03 0.005 0.03 0.002 0.02 --format dump $examples/poured5k.dump -o OUT"
  "neighbours-periodic|neighbours --columns area,distance,normal $examples/periodic.dump -o OUT|FERET_HALO_LAYERS=1"
  "neighbours-periodic-1e5|neighbours --columns normal,area --format dump --box 0 1 0 1 0 1 --periodic xyz big.particles -o OUT"
  "cells-vtk|cells --columns volume,phi,mean_width --cells-vtk OUT.vtu $examples/poured5k.dump -o OUT.vtp"
  "zstd-frames|profile --slices 4 --orientation vx,vy,vz periodic.dump.zst -o OUT"
  "xyz-frames|cells --columns volume,neighbours,boundary periodic.xyz -o OUT"
  "lammps-data|cells --frames 10000 --format lammps $examples/periodic.dump -o OUT"
  "mixed-formats|profile --slices 4 --direction 0 0 1 mixed-20000.dump mixed.5000.data mixed-15000.dump.zst mixed-10000.xyz -o OUT"
  "lammps-data-series|cells --columns volume,neighbours,boundary $examples/periodic.dump -o OUT.*.data"
  "hdf5-table|profile --slices 4 --orientation vx,vy,vz --format hdf5 $examples/periodic.dump -o OUT"
  "hdf5-1e5|cells --columns volume,neighbours,boundary,phi --format hdf5 --box 0 1 0 1 0 1 --periodic xyz big.particles -o OUT"
  "hdf5-stdout|extents --orientation vx,vy,vz --format hdf5 $examples/periodic.dump"
  "hdf5-growing-frames|cells --columns volume,boundary,neighbours --format hdf5 growing.dump -o OUT"
  "cells-minkowski-walls|cells --columns q,w,w000,w100,w200,w300,w010,w110,w210,w310,w020,w120,w220,w320,w102,w202,w020_eig,w120_eig,w220_eig,w320_eig,w102_eig,w202_eig --l 2,4,6,12 $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "cells-minkowski-periodic-1e5-dump|cells --columns w,q,w310,w202_eig --format dump --box 0 1 0 1 0 1 --periodic xyz big.particles -o OUT"
  "profile-minkowski-clip|profile --slices 4 --columns lower,upper,volume,q,w220,w020_eig --direction 0 1 0 --clip 0.005 0.03 0.005 0.03 0.002 0.02 $examples/poured5k.dump -o OUT"
  "extents-minkowski-frames|extents --columns w010,w,lower --l 4,8 --orientation vx,vy,vz --threads 3 $examples/periodic.dump -o OUT"
  "cells-minkowski-vtk|cells --columns q,w102_eig,w020 --frames last --cells-vtk OUT.vtu $examples/periodic.dump -o OUT.vtp"
  "boundary-distance-walls|cells --columns volume,boundary,boundary_distance --threads 2 $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "boundary-distance-1e5|cells --columns boundary_distance,neighbours --box 0 1 0 1 0 1 --periodic xy big.particles -o OUT"
  "boundary-distance-tiny|cells --columns boundary_distance,neighbours tiny.dump -o OUT"
  "boundary-distance-clip|cells --columns boundary_distance --clip 0.005 0.03 0.005 0.03 0.002 0.02 --format dump $examples/poured5k.dump -o OUT"
  "summary-walls|summary --along z --bins 12 --histogram volume --mean neighbours,beta --bulk-layers 2 --threads 2 $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "summary-frames-stdout|summary --radial 0.006 0.006 --bins 4 --average --histogram neighbours --mean phi,index $examples/periodic.dump"
  "summary-thresholds|summary --face-area-min-fraction 0.03 --bulk-layers 2 --along z --bins 5 --mean neighbours $examples/poured5k.dump -o OUT"
  "summary-json-1e5|summary --along z --bins 7 --histogram phi --box 0 1 0 1 0 1 --periodic xy big.particles -o OUT.json"
  "periodic-1e5-profile|profile --slices 10 --threads 2 --box 0 1 0 1 0 1 --periodic xyz --orientation-file big.orient big.particles -o OUT"
  # The solid in the cell, the particle's own values, contacts and images.
  "solid-walls|cells --columns solid,phi_solid,x,y,z,radius $examples/poured5k.dump -o OUT|FERET_HALO_LAYERS=1"
  "solid-periodic-1e5-profile|profile --slices 3 --threads 2 --columns solid,phi_solid,z,radius --box 0 1 0 1 0 1 --periodic xyz --orientation-file big.orient big.particles -o OUT"
  "solid-extents-dump|extents --columns lower,upper,solid,x,radius --direction 0 0 1 --format dump $examples/periodic.dump -o OUT"
  "neighbours-gap-image|neighbours --columns gap,image,distance $examples/periodic.dump -o OUT|FERET_HALO_LAYERS=1"
  "neighbours-gap-image-1e5|neighbours --columns image,gap --format dump --box 0 1 0 1 0 1 --periodic xyz big.particles -o OUT"
  # Small-face thresholds: the network's rows and the counts, with and without directions.
  "thresholds-neighbours|neighbours --columns area,image --face-area-min-fraction 0.01 --face-area-min 1e-8 $examples/periodic.dump -o OUT|FERET_HALO_LAYERS=1"
  "thresholds-cells|cells --columns faces,neighbours,index,area --face-area-min-fraction 0.02 --edge-length-min 3e-4 $examples/poured5k.dump -o OUT"
  "thresholds-extents-1e5|extents --columns lower,upper,faces,index --face-area-min-fraction 0.01 --edge-length-min 0.002 --box 0 1 0 1 0 1 --periodic xyz --orientation-file big.orient big.particles -o OUT"
  "clip-z-periodic|cells --columns volume,boundary,neighbours,area --clip-z 0.004 0.012 $examples/periodic.dump -o OUT"
  "shear-zero-tilt|cells --frames 0 --columns volume,neighbours,centroid,boundary --format dump $examples/shear.dump -o OUT"
  "shear-zero-tilt-general|cells --columns volume,neighbours,centroid,boundary --format dump shear-general.dump -o OUT"
  # Tilted boxes: the shear runs (periodic, scaled coordinates, walls) by
  # every subcommand, random packings fully periodic and with bounded axes,
  # tilts beyond a period, a halo deepened, a data file.
  "shear-cells-dump|cells --columns volume,area,faces,neighbours,boundary,centroid,x,y,z,phi,index --format dump $examples/shear.dump -o OUT"
  "shear-neighbours|neighbours --columns area,distance,normal,gap,image $examples/shear.dump -o OUT|FERET_HALO_LAYERS=1"
  "shear-scaled-profile|profile --slices 6 --threads 2 --direction 0 0 1 $examples/shear_scaled.dump -o OUT"
  "shear-walls-columns|cells --columns volume,area,faces,neighbours,phi,index,centroid,mean_width,min_width,max_width,minkowski,beta,boundary,boundary_distance,solid,phi_solid,radius,q,w,w202_eig --threads 3 $examples/shear_walls.dump -o OUT"
  "shear-walls-extents|extents --columns lower,upper,faces,index --orientation vx,vy,vz --zero-direction nan --format dump $examples/shear_walls.dump -o OUT"
  "shear-clip-skip|cells --columns volume,boundary,neighbours --clip-z 0.002 0.008 --skip-outside shear-lifted.dump -o OUT"
  "shear-summary|summary --along z --bins 5 --histogram volume --mean neighbours,phi --bulk-layers 1 $examples/shear_walls.dump -o OUT"
  "shear-vtk|cells --columns volume,phi --frames last --cells-vtk OUT.vtu $examples/shear.dump -o OUT.vtp"
  "shear-thresholds|neighbours --columns area,image --face-area-min-fraction 0.02 --edge-length-min 1e-5 $examples/shear.dump -o OUT"
  "tilted-periodic|cells --columns volume,neighbours,area,centroid,boundary --threads 2 tilted-ppp.dump -o OUT"
  "tilted-bounded-z|neighbours --columns area,distance,normal,image tilted-ppf.dump -o OUT|FERET_HALO_LAYERS=1"
  "tilted-bounded-yz|cells --columns volume,boundary,neighbours,minkowski,boundary_distance tilted-pff.dump -o OUT"
  "tilted-clip-yz|cells --columns volume,boundary,neighbours --clip-y 1 6 --clip-z 2 7 tilted-pff.dump -o OUT"
  "tilted-bounded-x|profile --slices 4 --direction 0 1 0 tilted-walls-x.dump -o OUT"
  "tilted-flip|extents --direction 1 1 0 --format dump tilted-flip.dump -o OUT"
  "tilted-2e4|cells --columns volume,neighbours,faces tilted-2e4.dump -o OUT|FERET_HALO_LAYERS=1"
  "tilted-deep-halo|neighbours --columns area,distance,image tilted-void.dump -o OUT"
  "tilted-data|cells --columns volume,neighbours,boundary tilted.data -o OUT"
  "tilted-minkowski|cells --columns q,w,w000,w100,w200,w300,w010,w110,w210,w310,w020,w120,w220,w320,w102,w202,w020_eig,w120_eig,w220_eig,w320_eig,w102_eig,w202_eig --l 2,4,6,12 --format dump tilted-ppf.dump -o OUT"
)

failures=0
ran=" "
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  args=${entry#*|}
  setting=()
  if [[ $args == *"|"* ]]; then
    # E.g. one layer of blocks at first (most cells near a rank's border
    # need a round), or a cap on a rank's memory.
    if [[ ${args##*|} == *" "* ]]; then read -r -a setting <<<"${args##*|}"; else setting=(env "${args##*|}"); fi
    args=${args%|*}
  fi
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  ran+="$name "
  # shellcheck disable=SC2086
  read -r -a words <<<"${args//OUT/$name.one}"
  if ! "${setting[@]}" "$feret" "${words[@]}" >"$name.one.stdout" 2>"$name.one.stderr"; then
    echo "$name: plain feret failed: $(head -1 "$name.one.stderr")"
    failures=$((failures + 1))
    continue
  fi
  for p in 1 2 3 4; do
    read -r -a words <<<"${args//OUT/$name.p$p}"
    status=0
    "${setting[@]}" timeout -k 10 600 mpirun --oversubscribe -np "$p" "$feret" "${words[@]}" >"$name.p$p.stdout" 2>"$name.p$p.stderr" || status=$?
    verdict=same
    if [ $status -ne 0 ]; then
      verdict="exit status $status"
    else
      for part in stdout stderr; do cmp -s "$name.one.$part" "$name.p$p.$part" || verdict="$part differs"; done
      for suffix in "" .vtp .vtu .frames.tsv .profile.tsv .histogram.tsv .json; do
        if [ -e "$name.one$suffix" ]; then cmp -s "$name.one$suffix" "$name.p$p$suffix" || verdict="output file$suffix differs"; fi
      done
      # A file a frame (OUT.*.data): the same files, each the same bytes.
      if compgen -G "$name.one.*.data" >/dev/null; then
        [ "$(cd . && ls "$name".one.*.data | sed "s/^$name\.one\.//")" = "$(ls "$name".p$p.*.data | sed "s/^$name\.p$p\.//")" ] ||
          verdict="other files a frame"
        for f in "$name".one.*.data; do cmp -s "$f" "${f/.one./.p$p.}" || verdict="output file ${f#$name.one} differs"; done
      fi
      if [ -e "$name.one.gz" ]; then
        if gzip -t "$name.one.gz" "$name.p$p.gz" 2>/dev/null; then
          cmp -s <(gzip -dc "$name.one.gz") <(gzip -dc "$name.p$p.gz") || verdict="output file differs"
        else
          verdict="output file is not whole gzip"
        fi
      fi
    fi
    printf '%-22s P=%d  %s\n' "$name" "$p" "$verdict"
    [ "$verdict" = same ] || { failures=$((failures + 1)); head -5 "$name.p$p.stderr" >&2; }
  done
done
# A case asked for by name that the table does not have would pass by running nothing.
for name in "$@"; do
  [[ $ran == *" $name "* ]] || { echo "no case named $name"; failures=$((failures + 1)); }
done
[ $failures -eq 0 ]

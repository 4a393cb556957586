#!/usr/bin/env bash
# A fault under mpirun ends every rank with status 1 and the message plain
# feret gives, once, leaves no output file behind and never hangs (each run
# is cut off after two minutes). Cases: a malformed atom line, two particles
# at one centre (found by the ranks, across their borders), a fault in the
# last of several frames, faults in per-processor pieces, faults of rows on
# different ranks, a command-line fault, writes past the file size limit and
# standard output on a full device, runs ended by a signal at any moment,
# and the faults of a tilted box (a centre beyond a bounded tilted face, two
# particles at one centre once wrapped along a tilted edge vector).
#   faults.sh FERET EXAMPLES WORK
set -euo pipefail
feret=$1 examples=$2 work=$3
# From an empty directory: what a failed run left must not fail the next.
rm -rf "${work:?}"
mkdir -p "$work"
cd "$work"

# A malformed radius deep in the walled dump.
awk 'NR == 4000 { $6 = "0.00x1" } { print }' "$examples/poured5k.dump" >bad-line.dump
# Particle 4321 moved onto particle 17's centre (a different block from most ranks' own).
awk 'NR == 9 + 17 { x = $3; y = $4; z = $5 } NR == 9 + 4321 { $3 = x; $4 = y; $5 = z } { print }' \
  "$examples/poured5k.dump" >same-centre.dump
# The last frame of the periodic dump cut short.
head -n -5 "$examples/periodic.dump" >cut-short.dump

# The periodic dump cut into three per-processor files (the atoms of each
# frame dealt out in turn): a malformed position in the third frame of the
# last piece, and the last piece cut short.
awk -v parts=3 '
  /^ITEM: TIMESTEP/ { atoms = 0; for (p = 0; p < parts; ++p) head[p] = "" }
  /^ITEM: NUMBER OF ATOMS/ { getline n; for (p = 0; p < parts; ++p) head[p] = head[p] "ITEM: NUMBER OF ATOMS\n" int(n / parts + (p < n % parts)) "\n"; next }
  /^ITEM: ATOMS/ { for (p = 0; p < parts; ++p) printf "%s%s\n", head[p], $0 > ("pieces." p ".dump"); atoms = 1; k = 0; next }
  atoms { print > ("pieces." (k++ % parts) ".dump"); next }
  { for (p = 0; p < parts; ++p) head[p] = head[p] $0 "\n" }
' "$examples/periodic.dump"
for p in 0 1; do cp pieces.$p.dump pieces-bad.$p.dump; cp pieces.$p.dump pieces-short.$p.dump; done
awk 'NR == 300 { $3 = "0.0x1" } { print }' pieces.2.dump >pieces-bad.2.dump
head -n -5 pieces.2.dump >pieces-short.2.dump

# Faults only the rows of the whole frame show: an ID given twice (its two
# lines far apart in the file, so that two ranks read them), a negative
# radius, a particle outside the box, and a zero direction.
awk 'NR == 9 + 4900 { $1 = 12 } { print }' "$examples/poured5k.dump" >repeated-id.dump
awk 'NR == 9 + 3000 { $6 = -0.001 } { print }' "$examples/poured5k.dump" >negative-radius.dump
awk 'NR == 9 + 2500 { $3 = 5 } { print }' "$examples/poured5k.dump" >outside.dump
awk 'NR == 9 { print "ITEM: ATOMS id x y z radius dx dy dz"; next }
     NR > 9 { print $1, $3, $4, $5, $6, (NR == 9 + 4000 ? 0 : 1), 0, 0; next } { print }' \
  "$examples/poured5k.dump" >zero-direction.dump
# A zero direction early and a particle outside the box late: the rows' own
# faults come before any direction's, wherever they are.
awk 'NR == 9 + 4800 { $2 = 7 } { print }' zero-direction.dump | awk 'NR == 9 + 100 { $6 = 0 } { print }' >stages.dump

# The orientation file's faults: an ID without a record (found where the
# ID is written), a zero direction, and a malformed record beating a fault
# of the dump's (the orientation file counts as read first).
grep -v '^4000 ' "$examples/poured5k.orientations" >no-record.orientations
awk '$1 == 2500 { $2 = 0; $3 = 0; $4 = 0 } { print }' "$examples/poured5k.orientations" >zero.orientations
awk 'NR == 3000 { $3 = "x" } { print }' "$examples/poured5k.orientations" >malformed.orientations

# (The orientation file is read first also when the input cannot be
# opened, and its records are joined before the options are checked against
# the frame, e.g. a clip region outside the box.)

# A particle file (read by rank 0 and shared out): a malformed radius, and
# an ID given twice far apart (found by the ranks that hold the two rows).
awk 'NR == 1200 { $5 = "0.03x" } { print }' "$examples/poured5k.particles" >bad-line.particles
awk 'NR == 4800 { $1 = 33 } { print }' "$examples/poured5k.particles" >repeated-id.particles
# A centre one unit in the last place below the upper bound of a box given
# by --box: the tessellation cannot place it (line 300).
awk 'BEGIN { srand(9); for (k = 1; k <= 400; ++k)
    printf "%d %.17g %.17g %s 0.3\n", k, rand() * 12, rand() * 16, k == 300 ? "18.8515471507339" : rand() * 18 }' \
  >below-bound.particles
box="--box 0 1 0 1 0 1"
# The walled shear run's second frame with particle 200 lifted above its
# top wall (a face of the tilted box), and the periodic one's with particle 300 moved
# onto particle 17's centre shifted by the edge vectors b and c: the same
# point of the periodic packing.
awk '/^ITEM: TIMESTEP/ { ++t } t == 2 { print }' "$examples/shear_walls.dump" |
  awk 'NR == 9 + 200 { $5 = 0.0102 } { print }' >tilted-outside.dump
awk '/^ITEM: TIMESTEP/ { ++t } t == 2 { print }' "$examples/shear.dump" | awk 'BEGIN { CONVFMT = "%.17g" }
  NR == 6 { split($0, b, " "); xy = b[3] } NR == 7 { split($0, b, " "); xz = b[3] } NR == 8 { split($0, b, " "); yz = b[3] }
  NR == 9 + 17 { x = $3 + xy + xz; y = $4 + 0.01 + yz; z = $5 + 0.01 }
  NR == 9 + 300 { $3 = x; $4 = y; $5 = z } { print }' >tilted-image.dump

cases=(
  "bad-line|extents --direction 0 0 1 bad-line.dump -o OUT"
  "same-centre|profile --direction 0 0 1 same-centre.dump -o OUT"
  "cut-short|extents --orientation vx,vy,vz cut-short.dump -o OUT"
  "pieces-bad|extents --orientation vx,vy,vz pieces-bad.%.dump -o OUT"
  "pieces-short|extents --orientation vx,vy,vz pieces-short.%.dump -o OUT"
  "repeated-id|extents --direction 0 0 1 repeated-id.dump -o OUT"
  "negative-radius|extents --direction 0 0 1 negative-radius.dump -o OUT"
  "outside|extents --direction 0 0 1 outside.dump -o OUT"
  "zero-direction|profile --orientation dx,dy,dz zero-direction.dump -o OUT"
  "stages|extents --orientation dx,dy,dz stages.dump -o OUT"
  "no-record|extents --orientation-file no-record.orientations $examples/poured5k.dump -o OUT"
  "zero-record|profile --orientation-file zero.orientations $examples/poured5k.dump -o OUT"
  "malformed-record|extents --orientation-file malformed.orientations bad-line.dump -o OUT"
  "no-direction|extents $examples/poured5k.dump -o OUT"
  "record-before-input|extents --orientation-file malformed.orientations missing.dump -o OUT"
  "record-before-dir|extents --orientation-file malformed.orientations $examples -o OUT"
  "record-before-pieces|extents --orientation-file malformed.orientations no-piece.%.dump -o OUT"
  "no-record-before-clip|extents --orientation-file no-record.orientations --clip 5 6 5 6 5 6 $examples/poured5k.dump -o OUT"
  "below-bound|extents --box 0 12.284244401230069 0 16.844223161573847 0 18.851547150733904 --direction 0 0 1 below-bound.particles -o OUT"
  "file-size-limit|profile --direction 0 0 1 $examples/poured5k.dump -o OUT|prlimit --fsize=8000000"
  "h5-size-limit|profile --slices 400 --direction 0 0 1 $examples/poured5k.dump -o OUT.h5|prlimit --fsize=8000000"
  "particle-line|extents $box --direction 0 0 1 bad-line.particles -o OUT"
  "particle-id|profile $box --orientation-file $examples/poured5k.orientations repeated-id.particles -o OUT"
  "tilted-outside|cells tilted-outside.dump -o OUT"
  "tilted-image|neighbours tilted-image.dump -o OUT"
)

# name|arguments (OUT: the output file's name)[|a command that starts
# feret in every run, plain and each rank: e.g. prlimit]
failures=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  args=${entry#*|}
  wrapper=()
  if [[ $args == *"|"* ]]; then
    read -r -a wrapper <<<"${args##*|}"
    args=${args%|*}
  fi
  read -r -a words <<<"${args//OUT/$name.one}"
  status=0
  "${wrapper[@]}" "$feret" "${words[@]}" >/dev/null 2>"$name.one.stderr" || status=$?
  if [ $status -ne 1 ] || [ "$(grep -c '^feret: ' "$name.one.stderr")" -lt 1 ]; then
    echo "$name: plain feret did not fail as the case needs (status $status)"
    failures=$((failures + 1))
    continue
  fi
  for p in 2 3 4; do
    read -r -a words <<<"${args//OUT/$name.p$p}"
    status=0
    timeout -k 10 120 mpirun --oversubscribe -np "$p" "${wrapper[@]}" "$feret" "${words[@]}" >/dev/null 2>"$name.p$p.all" || status=$?
    # What is left once mpirun's own notices (between lines of dashes) are dropped.
    # (A message that names the output names it as the plain run's.)
    awk '/^-----/ { notice = !notice; next } !notice' "$name.p$p.all" | sed "s/$name\.p$p/$name.one/g" >"$name.p$p.stderr"
    verdict=ok
    if [ $status -eq 124 ]; then verdict="hung"
    elif [ $status -ne 1 ]; then verdict="exit status $status"
    elif ! cmp -s "$name.one.stderr" "$name.p$p.stderr"; then verdict="messages differ"
    elif ls "$name.p$p"* 2>/dev/null | grep -qv '\.\(all\|stderr\)$'; then verdict="left an output file"
    fi
    printf '%-14s P=%d  %s\n' "$name" "$p" "$verdict"
    if [ "$verdict" != ok ]; then
      failures=$((failures + 1))
      diff "$name.one.stderr" "$name.p$p.stderr" >&2 || true
    fi
  done
done
# Standard output on a full device: mpirun's own write would fail unseen.
"$feret" extents --direction 0 0 1 "$examples/poured5k.dump" >/dev/full 2>full.one.stderr && status=0 || status=$?
for p in 1 2 3; do
  status_p=0
  timeout -k 10 120 mpirun --oversubscribe -np "$p" "$feret" extents --direction 0 0 1 "$examples/poured5k.dump" \
    >/dev/full 2>"full.p$p.all" || status_p=$?
  awk '/^-----/ { notice = !notice; next } !notice' "full.p$p.all" >"full.p$p.stderr"
  verdict=ok
  if [ $status -ne 1 ] || [ $status_p -ne 1 ]; then verdict="exit status $status and $status_p"
  elif ! cmp -s full.one.stderr "full.p$p.stderr"; then verdict="messages differ"
  fi
  printf '%-14s P=%d  %s\n' full-stdout "$p" "$verdict"
  [ "$verdict" = ok ] || { failures=$((failures + 1)); diff full.one.stderr "full.p$p.stderr" >&2 || true; }
done
# Killed by SIGKILL while the input is still coming (a FIFO half written):
# plain feret has nothing on disk yet (its table has no name until it is
# complete), and the ranks of a killed mpirun end by SIGTERM, which removes
# the file they were writing. Nothing may be left beside the output.
killed() {  # killed NAME: prints what the run killed by SIGKILL left behind
  rm -f "$1".fifo; mkfifo "$1".fifo
  exec {writer}<>"$1".fifo
  # Part of a frame, written while feret reads (more than the pipe holds).
  # (Its own copy of the FIFO keeps it from ever seeing the reader go: it is
  # ended below, and holds none of the suite's output open meanwhile.)
  head -n 2000 "$examples/poured5k.dump" >&"$writer" 2>/dev/null &
  local feeder=$!
  local pid writing=""
  if [ "$1" = plain ]; then
    "$feret" extents --direction 0 0 1 "$1".fifo -o "$1".tsv 2>/dev/null & pid=$!
    # Until it holds its table open.
    for _ in $(seq 600); do ls -l /proc/$pid/fd 2>/dev/null | grep -q "$work/#" && writing=1 && break; sleep 0.05; done
  else
    # (Its output goes nowhere: a rank that outlived it must not hold this
    # function's output open.)
    mpirun --oversubscribe -np 2 "$feret" extents --direction 0 0 1 "$1".fifo -o "$1".tsv >/dev/null 2>&1 & pid=$!
    for _ in $(seq 600); do ls -a | grep -q "^\.$1\.tsv\..*\.tmp$" && writing=1 && break; sleep 0.05; done
  fi
  [ -n "$writing" ] || echo "(never seen writing)"
  kill -KILL $pid
  wait $pid 2>/dev/null || true
  kill $feeder 2>/dev/null || true
  wait $feeder 2>/dev/null || true
  exec {writer}>&-
  # The ranks end on their own once mpirun is gone; one that does not is a
  # fault to report, and is ended here so that nothing waits for it.
  for _ in $(seq 200); do pgrep -f -- "-o $1.tsv" >/dev/null || break; sleep 0.05; done
  if pgrep -f -- "-o $1.tsv" >/dev/null; then
    echo "(a rank outlived mpirun)"
    pkill -KILL -f -- "-o $1.tsv" || true
  fi
  for _ in $(seq 100); do ls -a | grep -q "^\.$1\.tsv" || break; sleep 0.05; done
  ls -a | grep "^\.\?$1\.tsv" || true
}
for run in plain ranks; do
  left=$(killed $run)
  verdict=ok
  [ -z "$left" ] || verdict="left $left"
  printf '%-14s %s\n' "killed-$run" "$verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done
# mpirun under a file size limit too small for MPI's start-up (its own
# shared-memory files) hangs once that fails: feret's ranks end before MPI
# starts, with one line, and mpirun with them.
status=0
(ulimit -f 1000; timeout -k 10 60 mpirun --oversubscribe -np 3 "$feret" extents --direction 0 0 1 \
  "$examples/poured5k.dump" -o small-limit.tsv >/dev/null 2>small-limit.all) || status=$?
awk '/^-----/ { notice = !notice; next } !notice' small-limit.all >small-limit.stderr
verdict=ok
if [ $status -ne 1 ]; then verdict="exit status $status"
elif [ "$(cat small-limit.stderr)" != "feret: mpirun's file size limit (ulimit -f) is 1024000 bytes: it must be 6 MiB or more (MPI's start-up writes shared-memory files of several MiB, and mpirun does not end when it cannot)" ]; then
  verdict="message: $(cat small-limit.stderr)"
fi
printf '%-14s %s\n' small-limit "$verdict"
[ "$verdict" = ok ] || failures=$((failures + 1))

# mpirun ended by SIGTERM, SIGINT or SIGHUP at moments spread over a whole
# run: a run with status 0 has put its complete table in place, any other
# has left the earlier table as it was, and nothing is left beside it.
# (mpirun passes the signal on a second after it warns the ranks with
# SIGCONT; a run that finishes in between must not commit. A signal that
# reaches mpirun once the ranks have ended is mpirun's alone: it may still
# exit 1, so no moment past the end is tried.)
for k in $(seq 30); do awk -v k=$k 'NR == 2 { print k; next } { print }' "$examples/poured5k.dump"; done >frames30.dump
for out in ended.tsv ended.tsv.gz; do
  start=$(date +%s%N)
  mpirun --oversubscribe -np 3 "$feret" cells -o "$out" frames30.dump 2>/dev/null
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  mv "$out" "complete.$out"
  k=0
  for sig in TERM INT HUP TERM INT HUP TERM INT HUP; do
    k=$((k + 1))
    echo "an earlier table" >"$out"
    mpirun --oversubscribe -np 3 "$feret" cells -o "$out" frames30.dump >/dev/null 2>&1 & pid=$!
    sleep "$(awk -v t=$took -v k=$k 'BEGIN { printf "%.3f", t * k / 10000 }')"
    kill -$sig $pid 2>/dev/null || true
    status=0
    wait $pid || status=$?
    verdict=ok
    # (mpirun itself now and then dies by SIGSEGV while it passes a signal
    # on, before it tells the ranks: a run that finished then is mpirun's
    # crash, not a run ended by the signal.)
    if [ $status -eq 139 ]; then
      printf '%-14s %s at %d/10: mpirun crashed (status 139)\n' "ended-$out" "SIG$sig" $k
      # Its ranks end by the SIGTERM they get when it dies, on their own
      # time: what they leave is looked at once they have ended.
      for _ in $(seq 200); do pgrep -f -x -- "$feret cells -o $out frames30.dump" >/dev/null || break; sleep 0.05; done
    elif [ $status -eq 0 ]; then
      cmp -s "$out" "complete.$out" || verdict="status 0 without the complete table"
    elif [ "$(cat "$out" 2>/dev/null)" != "an earlier table" ]; then
      verdict="status $status, the earlier table replaced"
    fi
    left=$(ls -a | grep "^\.$out" || true)
    [ -z "$left" ] || verdict="left $left"
    if [ "$verdict" != ok ]; then
      printf '%-14s %s at %d/10 of %d ms: %s\n' "ended-$out" "SIG$sig" $k "$took" "$verdict"
      failures=$((failures + 1))
    fi
  done
  printf '%-14s %s\n' "ended-$out" "9 runs ended by signals checked"
done
[ $failures -eq 0 ]

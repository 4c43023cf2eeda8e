#!/usr/bin/env bash
# Our scanner beside Debian's open-source command-line scanner (clamscan),
# on one machine in one run: the same corpus (bench/make_corpus.sh), the
# same detections (the bench database, and its text form for the other
# scanner), report only, every file, whole files. Each scanner runs in turn,
# RUNS times (default 5); the medians of wall time and peak memory are
# printed, for the whole corpus and for its small files alone, and for each
# of our engine CPUs.
#   bench/peer_compare.sh [BUILD] [RUNS]      (BUILD defaults to build/)
# Needs clamscan (apt-get install clamav); not part of the test pass.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
command -v clamscan >/dev/null || { echo "clamscan is missing: apt-get install -y clamav" >&2; exit 2; }
corpus=$here/build-bench/corpus
"$here/bench/make_corpus.sh" "$corpus" >/dev/null
corpus=$(cd "$corpus" && pwd -P)

work=$(mktemp -d /tmp/orvex-peer-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/install/bin"
cp "$build/bin/orvex" "$build"/bin/liborvex_*.so "$build/bin/orvex-enginecpu" "$work/install/bin/"
cp "$build/tests/engines/orvex-bench.000" "$work/install/bin/orvex.000"
cp "$build"/bin/orvex.00[1-9] "$work/install/bin/"
"$build/bin/orvex_sigtable" "$work/table.bin" --random 1000 --ndb "$work/bench.ndb"

# "seconds kilobytes" of one run.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/time"
}
ours() {
  ORVEX_ROOT=$work/install ORVEX_ENGINE_CPU=$1 measure "$work/install/bin/orvex" /noquestion /all /logrewrite \
    "/report=$work/report.txt" "$2"
}
peer() {
  measure clamscan --no-summary --recursive --database="$work/bench.ndb" --max-filesize=4000M \
    --max-scansize=4000M --max-files=100000 --max-recursion=16 "$1"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

files=$(find "$corpus" -type f ! -name '.*' | wc -l)
small=$(find "$corpus/small" -type f | wc -l)
mb=$(du -sm --apparent-size "$corpus" | cut -f1)
echo "corpus: $files files, $mb MB ($small small files); $runs runs each, in turn"
for target in "$corpus" "$corpus/small"; do
  : >"$work/native" ; : >"$work/emulated" ; : >"$work/peer"
  for ((i = 0; i < runs; i++)); do
    ours native "$target" >>"$work/native"
    ours emulated "$target" >>"$work/emulated"
    peer "$target" >>"$work/peer"
  done
  count=$(find "$target" -type f ! -name '.*' | wc -l)
  target_mb=$(du -sm --apparent-size "$target" | cut -f1)
  echo "== $(basename "$target"): $count files, $target_mb MB"
  for who in native emulated peer; do
    s=$(cut -d' ' -f1 "$work/$who" | median)
    k=$(cut -d' ' -f2 "$work/$who" | median)
    awk -v who="$who" -v s="$s" -v k="$k" -v n="$count" -v mb="$target_mb" 'BEGIN {
      printf "%-9s %7.2f s  %8.0f files/s  %7.1f MB/s  peak %6.1f MB\n", who, s, n / s, mb / s, k / 1024 }'
  done
done

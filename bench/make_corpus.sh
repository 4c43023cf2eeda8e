#!/usr/bin/env bash
# Makes the scan benchmark's corpus: 5000 small random files (1-16 KB, in
# folders of 250), 8 files of 32 MB and 20 copies of the EICAR test file.
#   bench/make_corpus.sh [folder]     (default: build-bench/corpus)
# An existing complete corpus is kept.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${1:-$here/build-bench/corpus}
if [ -f "$corpus/.complete" ]; then
  echo "corpus ready: $corpus"
  exit 0
fi
rm -rf "$corpus"
mkdir -p "$corpus/small" "$corpus/large" "$corpus/eicar"

# Small files: one random stream cut into pieces, so that 5000 files need
# no 5000 processes.
python3 - "$corpus/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261219)
for i in range(5000):
    folder = os.path.join(root, "d%02d" % (i // 250))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(1024, 16 * 1024)
    with open(os.path.join(folder, "f%04d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
for i in 1 2 3 4 5 6 7 8; do
  head -c $((32 * 1024 * 1024)) /dev/urandom > "$corpus/large/big$i.bin"
done
for i in $(seq -w 1 20); do
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$corpus/eicar/eicar$i.com"
done
touch "$corpus/.complete"
echo "corpus made: $corpus"

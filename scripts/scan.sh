#!/usr/bin/env bash
# Builds the suite and runs its main job: the scanner on the paths given,
# or, without any, on a small sample folder it makes (clean files, the
# EICAR test file, our cleanable test sample, a nested folder).
#   scripts/scan.sh                      scan the sample folder, report only
#   scripts/scan.sh /clean /tmp/dir      any scanner command line
# Exits with the scanner's exit code (0 nothing found, 1 infected objects
# left, 2 all cleaned, 5/6 stopped, 128 start-up failed, 129 bad option).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" "$here/build"
bin=$here/build/bin

if [ "$#" -eq 0 ]; then
  sample=$here/build/sample
  rm -rf "$sample"
  mkdir -p "$sample/nested"
  printf 'An ordinary text file.\n' > "$sample/notes.txt"
  head -c 4096 /dev/zero | tr '\0' 'M' > "$sample/tool.exe"
  printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$sample/eicar.com"
  printf '%s' 'MZ program %ORVEX-TEST-CLEANABLE% rest' > "$sample/nested/infected.exe"
  cp "$sample/eicar.com" "$sample/nested/copy.com"
  echo "Scanning the sample folder $sample (report only; try: scripts/scan.sh /clean $sample)"
  echo
  set -- /list "$sample"
fi

status=0
# The scanner opens its window when there is a display; this script is for
# the terminal.
ORVEX_CONSOLE=1 "$bin/orvex" "$@" || status=$?
echo
echo "orvex exit code: $status"
exit "$status"

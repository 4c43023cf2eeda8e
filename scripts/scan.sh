#!/usr/bin/env bash
# Builds the suite and runs its main job.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" "$here/build"
"$here/build/bin/orvex_smoke" "$@"

#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh DIR [TARGET] [cmake -D options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
target=all
if [[ $# -gt 0 && $1 != -D* ]]; then target=$1; shift; fi

generator=()
command -v ninja >/dev/null && [[ ! -f "$dir/CMakeCache.txt" ]] && generator=(-G Ninja)
cmake -S "$root" -B "$dir" "${generator[@]}" "$@" >/dev/null
cmake --build "$dir" --target "$target" --parallel "$(nproc)"

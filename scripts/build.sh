#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh DIR [TARGET...] [cmake -D options...]
# Without a target it builds everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
targets=()
while [[ $# -gt 0 && $1 != -D* ]]; do targets+=("$1"); shift; done
[[ ${#targets[@]} -gt 0 ]] || targets=(all)

generator=()
command -v ninja >/dev/null && [[ ! -f "$dir/CMakeCache.txt" ]] && generator=(-G Ninja)
cmake -S "$root" -B "$dir" "${generator[@]}" "$@" >/dev/null
cmake --build "$dir" --target "${targets[@]}" --parallel "$(nproc)"

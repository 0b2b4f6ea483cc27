#!/usr/bin/env bash
# Two builds of our stack side by side: run-http-bench.sh with the stacks
# vexo (VEXO_BUILD_DIR) and vexo-base (BENCH_BASE_BUILD_DIR) taking turns,
# for each connection count, once unpinned and once with everything
# (Apache, PHP, wrk) pinned to a few CPUs. Writes every run's table and its
# rounds, with the spread of the rounds, to BENCH_COMPARE_RESULTS.
#
# Settings, besides those of run-http-bench.sh (defaults in brackets):
#   BENCH_BASE_BUILD_DIR     the other build tree (required)
#   BENCH_BASE_LABEL         what it is [another build]
#   BENCH_CONNECTION_LIST    connection counts [16 64]
#   BENCH_PIN_CPUS           CPUs of the pinned runs, for taskset -c [0-3]
#   BENCH_PIN_MODES          which runs: unpinned (no), pinned (yes) [no yes]
#   BENCH_COMPARE_RESULTS    Markdown output [bench/compare-results.md]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${BENCH_BASE_BUILD_DIR:?BENCH_BASE_BUILD_DIR names the other build tree}"
export BENCH_BASE_BUILD_DIR BENCH_BASE_LABEL=${BENCH_BASE_LABEL:-another build}
export BENCH_STACKS="vexo vexo-base"
export BENCH_URLS=${BENCH_URLS:-hello.php}
export BENCH_ROUNDS=${BENCH_ROUNDS:-5}
export BENCH_DURATION=${BENCH_DURATION:-8}
export BENCH_APPENDIX=""
results=${BENCH_COMPARE_RESULTS:-$root/bench/compare-results.md}
pin=${BENCH_PIN_CPUS:-0-3}
work=$(mktemp -d /tmp/vexo-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Spread of the rounds per stack and URL: min, median, max and the
# largest deviation from the median in per cent.
spread() {
  python3 - "$1" <<'PY'
import re, statistics, sys
rounds = {}
for line in open(sys.argv[1]):
    m = re.match(r'\[bench\] (\S+): (.+), round \d+: ([0-9.]+) req/s, p99 ([0-9.]+) ms', line)
    if m:
        rounds.setdefault((m.group(1), m.group(2)), []).append((float(m.group(3)), float(m.group(4))))
print('| stack | URL | req/s per round | median | spread | p99 per round (ms) | median |')
print('| --- | --- | --- | ---: | ---: | --- | ---: |')
for (stack, url), values in rounds.items():
    rps = [v[0] for v in values]
    p99 = [v[1] for v in values]
    med = statistics.median(rps)
    dev = max(abs(r - med) for r in rps) / med * 100
    print(f"| {stack} | {url} | {' '.join(f'{r:.0f}' for r in rps)} | {med:.0f} | ±{dev:.0f} % | "
          f"{' '.join(f'{p:.2f}' for p in p99)} | {statistics.median(p99):.2f} |")
PY
}

{
  echo "# Our stack, two builds side by side"
  echo
  echo "vexo: ${VEXO_BUILD_DIR:-$root/build}; vexo-base: $BENCH_BASE_BUILD_DIR ($BENCH_BASE_LABEL)."
  echo
} >"$results"
for pinned in ${BENCH_PIN_MODES:-no yes}; do
  for connections in ${BENCH_CONNECTION_LIST:-16 64}; do
    name="$connections connections, $([[ $pinned == yes ]] && echo "pinned to CPUs $pin" || echo unpinned)"
    echo "[compare] $name" >&2
    run=(env BENCH_CONNECTIONS="$connections" BENCH_RESULTS="$work/run.md" "$root/bench/run-http-bench.sh")
    [[ $pinned == yes ]] && run=(taskset -c "$pin" "${run[@]}")
    "${run[@]}" >/dev/null 2>"$work/run.err" || { cat "$work/run.err" >&2; exit 1; }
    {
      echo "## $name"
      echo
      sed -e '1,/^$/d' "$work/run.md"
      echo
      spread "$work/run.err"
      echo
    } >>"$results"
  done
done
echo "[compare] wrote $results" >&2

#!/usr/bin/env bash
# The cost of the live status table on the request path: our stack with the
# table (and its page) against the same stack without it (no slot memory
# module loaded), hello world only, the two taking turns round by round.
# Writes bench/status-results.md; the ratio "ours / best" there is
# table on / table off. Settings as for run-http-bench.sh; defaults here:
# 7 rounds of 8 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BENCH_STACKS="vexo vexo-off"
export BENCH_URLS=${BENCH_URLS:-hello.php}
export BENCH_ROUNDS=${BENCH_ROUNDS:-7}
export BENCH_DURATION=${BENCH_DURATION:-8}
export BENCH_RESULTS=${BENCH_RESULTS:-$root/bench/status-results.md}
exec "$root/bench/run-http-bench.sh"

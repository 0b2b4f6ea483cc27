#!/usr/bin/env bash
# Restarts of all PHP processes under a steady load: 8 keep-alive clients
# ask a small script for 20 s while a ninth client restarts every PHP
# process three times (at 5, 10 and 15 s), each time right after changing a
# php.ini value in a scan directory the pool's PHP reads.
#
# Reports per run: the longest interval in which no request completed (in
# the whole run, and around each restart), how long each restart call took,
# answers other than 200, and whether every answer after a restart carried
# the value set before it. Writes bench/restart-results.md (or
# BENCH_RESTART_RESULTS).
#
# One Apache child, one pool (start 8, extra 0, no request limit).
#
# Settings (defaults in brackets):
#   BENCH_RESTART_RUNS       runs [3]
#   BENCH_RESTART_SECONDS    length of a run [20]
#   BENCH_RESTART_CLIENTS    clients [8]
#   BENCH_RESTART_WARM       warm starts of the runs, in turn: true (forked
#                            from a template), false (each exec'd)
#                            [true false]
#   VEXO_BUILD_DIR           build tree [build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RESTART_RUNS:-3}
seconds=${BENCH_RESTART_SECONDS:-20}
clients=${BENCH_RESTART_CLIENTS:-8}
modes=${BENCH_RESTART_WARM:-true false}
results=${BENCH_RESTART_RESULTS:-$root/bench/restart-results.md}
build=${VEXO_BUILD_DIR:-$root/build}

work=$(mktemp -d /tmp/vexo-restart.XXXXXX)
chmod 0755 "$work"
# shellcheck source=apache-run.sh
source "$root/bench/apache-run.sh"
port=$(free_port)

trap 'stop_apache; rm -rf "$work"' EXIT

load=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
for warm in $modes; do
for run_number in $(seq "$runs"); do
  run=$work/run-$warm-$run_number
  mkdir -p "$run/site"
  printf '<?php echo getmypid(), " ", ini_get("precision");\n' > "$run/site/value.php"
  printf '<?php var_export(vexo_restart_php());\n' > "$run/site/restart.php"
  VEXO_BUILD_DIR=$build VEXO_SITE=$run/site VEXO_START=8 VEXO_EXTRA=0 VEXO_WARM_START=$warm \
    VEXO_MAX_REQUESTS=100000000 VEXO_VERBOSITY=2 VEXO_STATUS=0 \
    "$root/scripts/stage-server.sh" "$run/server" "$port" >/dev/null
  scan=$run/server/conf/php.d
  mkdir -p "$scan"
  echo "precision = 10" > "$scan/zz-bench.ini"
  # After Debian's own scan directory.
  sed -i "s|<Environment>|<Environment>\n      <Variable name=\"PHP_INI_SCAN_DIR\" value=\":$scan\"/>|" \
    "$run/server/conf/vexo-enabler.xml"

  /usr/sbin/apache2 -f "$run/server/conf/httpd.conf" -DFOREGROUND &
  apache_pid=$!
  ready=0
  for _ in $(seq 300); do
    if curl -fs "http://127.0.0.1:$port/value.php" >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [[ $ready == 1 ]] || { echo "restart-under-load: Apache did not answer" >&2; cat "$run/server/logs/error.log" >&2; exit 1; }

  echo "=== run $run_number: $clients clients, $seconds s, 3 restarts (warm starts: $warm)" >&2
  row=$(python3 - "$port" "$seconds" "$clients" "$scan/zz-bench.ini" <<'PY'
import http.client, os, sys, threading, time

port, seconds, clients, ini = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
done = []          # (completed at, status, pid, precision, sent at)
lock = threading.Lock()
stop = threading.Event()

def client():
    mine = []
    conn = None
    while not stop.is_set():
        sent = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
            conn.request('GET', '/value.php')
            r = conn.getresponse()
            body = r.read().decode(errors='replace').split(' ')
            mine.append((time.monotonic(), r.status, body[0], body[1] if len(body) > 1 else '', sent))
        except Exception as e:
            mine.append((time.monotonic(), 0, type(e).__name__, '', sent))
            conn = None
    with lock:
        done.extend(mine)

threads = [threading.Thread(target=client) for _ in range(clients)]
begun = time.monotonic()
for t in threads:
    t.start()
restarts = []      # (asked at, answered at, value)
for n in (1, 2, 3):
    time.sleep(max(0, begun + seconds * n / 4 - time.monotonic()))
    value = 10 + n
    with open(ini + '.next', 'w') as f:
        f.write(f'precision = {value}\n')
    os.rename(ini + '.next', ini)
    asked = time.monotonic()
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    conn.request('GET', '/restart.php')
    r = conn.getresponse()
    ok = r.status == 200 and r.read() == b'true'
    restarts.append((asked, time.monotonic(), value, ok))
time.sleep(max(0, begun + seconds - time.monotonic()))
stop.set()
for t in threads:
    t.join()

done.sort()
times = [begun] + [d[0] for d in done]
def longest_gap(lo, hi):
    inside = [t for t in times if lo <= t <= hi]
    return max((b - a for a, b in zip(inside, inside[1:])), default=0.0)
overall = longest_gap(begun + 0.5, begun + seconds)
around = [longest_gap(a - 0.1, b + 1.0) for a, b, _, _ in restarts]
if os.environ.get('BENCH_RESTART_TRACE'):
    for a, b, _, _ in restarts:
        inside = [t for t in times if a - 0.1 <= t <= b + 1.0]
        gap = max(zip(inside, inside[1:]), key=lambda p: p[1] - p[0])
        print(f"restart asked at 0, answered at {(b - a) * 1000:.1f} ms; longest gap from {(gap[0] - a) * 1000:.1f} "
              f"to {(gap[1] - a) * 1000:.1f} ms", file=sys.stderr)
non200 = sum(1 for d in done if d[1] != 200)
for d in done:
    if d[1] != 200:
        print(f"non-200 answer: status {d[1]} {d[2]} at {(d[0] - begun) * 1000:.1f} ms", file=sys.stderr)
stale = 0
for _, status, pid, precision, sent in done:
    later = [v for a, b, v, _ in restarts if sent > b]
    if status == 200 and later and precision != str(later[-1]) and int(precision or 0) < later[-1]:
        stale += 1
failed_restarts = sum(1 for r in restarts if not r[3])
print(f"{len(done)} | {non200} | {overall * 1000:.1f} | {' / '.join(f'{g * 1000:.1f}' for g in around)} | "
      f"{' / '.join(f'{(b - a) * 1000:.0f}' for a, b, _, _ in restarts)} | {failed_restarts} | {stale}")
PY
)
  stop_apache
  served=$(awk '$(NF-2) != 200 && !/restart\.php/' "$run/server/logs/access.log" | wc -l)
  row="$row | $served"
  echo "$row" >&2
  rows+=("| $warm | $run_number | $row |")
done
done

{
  echo "# Restarts of all PHP processes under load"
  echo
  echo "Written by \`bench/restart-under-load.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores:"
  echo "$clients keep-alive clients (Python) ask a two-line script for $seconds s; three restarts"
  echo "(\`vexo_restart_php()\` from a ninth client) at 1/4, 2/4 and 3/4 of the run, each right after"
  echo "a php.ini value of the pool's scan directory changed. One Apache child, one pool of 8"
  echo "processes (extra 0; warm starts on: forked from the pool's template, off: each exec'd)."
  echo "\"Longest gap\": the longest interval in which no"
  echo "request completed, over the run (after its first half second) and from 100 ms before each"
  echo "restart call to 1 s after its answer. \"Stale\": answers to requests sent after a restart"
  echo "answered that carried an older value; non-200 answers counted by the client (status 0: no
answer) and in Apache's access log. Load average before the runs: $load (the machine is"
  echo "shared)."
  echo
  echo "| warm starts | run | answers | non-200 | longest gap (ms) | longest gap around each restart (ms) | restart calls (ms) | restarts not true | stale | non-200 in Apache's log |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} > "$results"
cat "$results"

#!/usr/bin/env bash
# System calls of the Apache child per hello-world request, for each stack
# that `BENCH_KEEP=1 bench/run-http-bench.sh` left in its kept directory.
#
#   bench/syscalls-per-request.sh /tmp/vexo-bench.XXXXXX [URL path, default /hello.php]
#
# For each stack: starts it (php-fpm first for the fpm stack), warms it up
# with wrk, attaches `strace -c -f` to the Apache child that serves requests
# (the one with the most threads), runs `wrk -t2 -c16 -d4s`, and divides the
# calls strace counted by the requests wrk counted. Counts per request do not
# depend on the machine's load. PHP processes are expected not to be
# replaced during the run (strace -f would follow the new ones): the kept
# configurations use the benchmark's default request limit.
set -uo pipefail
kept=${1:?usage: $0 KEPT_DIR [PATH]}
path=${2:-/hello.php}
apache=/usr/sbin/apache2
php_fpm=/usr/sbin/php-fpm8.2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

measure() {
  local stack=$1 dir=$kept/$1
  local conf=$dir/conf/httpd.conf
  local port
  port=$(grep -m1 '^Listen' "$conf" | sed 's/.*://')
  pids=()
  if [[ -f $dir/conf/php-fpm.conf ]]; then
    "$php_fpm" --nodaemonize --fpm-config "$dir/conf/php-fpm.conf" -c "$dir/conf/php.ini" >"$work/fpm.out" 2>&1 &
    pids+=($!)
    sleep 1
  fi
  "$apache" -f "$conf" -DFOREGROUND >"$work/apache.out" 2>&1 &
  local apid=$!
  pids=("$apid" "${pids[@]}")
  sleep 2
  wrk -t2 -c16 -d2s "http://127.0.0.1:$port$path" >/dev/null 2>&1
  local child="" best=0 p n
  for p in $(pgrep -P "$apid"); do
    n=$(ls "/proc/$p/task" | wc -l)
    if (( n > best )); then best=$n; child=$p; fi
  done
  [[ -n $child ]] || { echo "$stack: no Apache child found" >&2; return 1; }
  strace -c -f -p "$child" -o "$work/strace.txt" 2>/dev/null &
  local spid=$!
  sleep 0.5
  wrk -t2 -c16 -d4s "http://127.0.0.1:$port$path" >"$work/wrk.txt" 2>&1
  kill -INT "$spid"; wait "$spid" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=()
  local requests
  requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  python3 - "$stack" "$requests" "$work/strace.txt" <<'PY'
import sys
stack, requests, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
calls = {}
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != 'total':
        calls[parts[-1]] = int(parts[3])
total = sum(calls.values())
top = sorted(calls.items(), key=lambda item: -item[1])[:8]
print(f"{stack:6} {total / requests:6.1f} per request ({requests} requests): " +
      ", ".join(f"{name} {count / requests:.1f}" for name, count in top))
PY
}

for stack in vexo fcgid fpm; do
  [[ -d $kept/$stack ]] && measure "$stack"
done

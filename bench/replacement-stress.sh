#!/usr/bin/env bash
# Sustained keep-alive load on hello world while the pool replaces its PHP
# processes every few hundred requests: counts Apache children that died,
# requests that failed at the client, and answers other than 200.
#
# One Apache child, one pool (start 4, extra 4, connection time-out 5 s,
# request time-out 10 s), ab -k with STRESS_CONNECTIONS connections. Writes
# bench/replacement-results.md (or STRESS_RESULTS) and exits non-zero when
# a child died, the sanitizer reported, or a request that reached Apache
# was not answered 200.
#
# mpm_event closes idle keep-alive connections whenever every worker thread
# is busy, to let their clients reconnect elsewhere; with exactly as many
# threads as connections, ab then sees some requests of those connections
# fail before they reach Apache. The table counts them apart ("closed by
# the MPM": sent by ab, never in the access log), and the default runs
# include event with a few spare threads, where there are none.
#
# Settings (defaults in brackets):
#   STRESS_REQUESTS      requests in all [1000000]
#   STRESS_CONNECTIONS   keep-alive connections [512]
#   STRESS_MAX_REQUESTS  requests per PHP process [500]
#   STRESS_RUNS          MPM:threads (ThreadsPerChild) of each run, in turn
#                        [worker:512 event:512 event:544]
#   STRESS_BUILD_DIR     build tree holding the module [build]
#   STRESS_ASAN          1: the module of build-asan, Apache run with the
#                        AddressSanitizer runtime preloaded [0]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
requests=${STRESS_REQUESTS:-1000000}
connections=${STRESS_CONNECTIONS:-512}
max_requests=${STRESS_MAX_REQUESTS:-500}
runs=${STRESS_RUNS:-worker:512 event:512 event:544}
results=${STRESS_RESULTS:-$root/bench/replacement-results.md}
asan=${STRESS_ASAN:-0}
build=${STRESS_BUILD_DIR:-$root/build}
[[ $asan == 1 ]] && build=${STRESS_BUILD_DIR:-$root/build-asan}
command -v ab >/dev/null || { echo "replacement-stress: ab (apache2-utils) is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/vexo-stress.XXXXXX)
chmod 0755 "$work"
# shellcheck source=apache-run.sh
source "$root/bench/apache-run.sh"
port=$(free_port)
php_cgi=/usr/bin/php-cgi8.2
preload=""
if [[ $asan == 1 ]]; then
  # The sanitizer runtime is for Apache only: php-cgi starts without it.
  php_cgi=$work/php-cgi
  printf '#!/bin/sh\nunset LD_PRELOAD ASAN_OPTIONS\nexec /usr/bin/php-cgi8.2 "$@"\n' > "$php_cgi"
  chmod 0755 "$php_cgi"
  preload=$(gcc -print-file-name=libasan.so)
fi

trap 'stop_apache; rm -rf "$work"' EXIT

rows=()
failed=0
for run_entry in $runs; do
  mpm=${run_entry%%:*}
  threads=${run_entry#*:}
  run=$work/$mpm-$threads
  VEXO_BUILD_DIR=$build VEXO_START=4 VEXO_EXTRA=4 VEXO_CONNECTION_TIMEOUT=5 VEXO_REQUEST_TIMEOUT=10 \
    VEXO_MAX_REQUESTS=$max_requests VEXO_VERBOSITY=2 VEXO_STATUS=0 VEXO_PHP_CGI=$php_cgi \
    "$root/scripts/stage-server.sh" "$run" "$port" >/dev/null
  conf=$run/conf/httpd.conf
  sed -i "s/^ThreadLimit .*/ThreadLimit $threads/; s/^ThreadsPerChild .*/ThreadsPerChild $threads/;
          s/^MaxRequestWorkers .*/MaxRequestWorkers $threads/; s/^MaxSpareThreads .*/MaxSpareThreads $threads/;
          s/mod_mpm_event.so/mod_mpm_$mpm.so/; s/mpm_event_module/mpm_${mpm}_module/" "$conf"
  printf 'ListenBacklog 4096\nMaxKeepAliveRequests 0\n' >> "$conf"
  [[ $asan == 1 ]] && chmod 0777 "$run/logs"

  env ${preload:+LD_PRELOAD=$preload} ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$run/logs/asan \
    /usr/sbin/apache2 -f "$conf" -DFOREGROUND &
  apache_pid=$!
  ready=0
  for _ in $(seq 300); do
    if curl -fs "http://127.0.0.1:$port/hello.php" >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [[ $ready == 1 ]] || { echo "replacement-stress: Apache ($mpm) did not answer" >&2; cat "$run/logs/error.log" >&2; exit 1; }
  : > "$run/logs/access.log"

  echo "=== $mpm: $requests requests, $connections connections, $threads threads, $max_requests per PHP process"
  ab -k -r -c "$connections" -n "$requests" "http://127.0.0.1:$port/hello.php" > "$run/ab.txt" 2>&1 || true
  stop_apache

  complete=$(awk '/^Complete requests:/ {print $3}' "$run/ab.txt")
  ab_failed=$(awk '/^Failed requests:/ {print $3}' "$run/ab.txt")
  non2xx=$(awk '/^Non-2xx responses:/ {print $3}' "$run/ab.txt")
  rps=$(awk '/^Requests per second:/ {print $4}' "$run/ab.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$run/ab.txt")
  ok=$(awk '$(NF-2) == 200' "$run/logs/access.log" | wc -l)
  other=$(awk '$(NF-2) != 200' "$run/logs/access.log" | wc -l)
  crashes=$(grep -c 'exit signal' "$run/logs/error.log" || true)
  sanitizer=$(cat "$run"/logs/asan.* 2>/dev/null | grep -c '^==[0-9]*==ERROR' || true)
  started=$(grep -c 'Created new PHP process' "$run/logs/enabler.log" || true)
  errors=$(grep -c '\] Error:\|^Error:\| Error: ' "$run/logs/enabler.log" || true)
  closed=$((${complete:-0} - ok - other))
  echo "complete ${complete:-0}, ab failed ${ab_failed:-?}, non-2xx ${non2xx:-0}, access log 200: $ok, other: $other," \
       "closed by the MPM: $closed, crashed children: $crashes, sanitizer reports: $sanitizer," \
       "PHP processes started: $started, enabler errors: $errors"
  if [[ $crashes != 0 || $sanitizer != 0 || $other != 0 || ${non2xx:-0} != 0 || $errors != 0 ||
        ${ab_failed:-1} != "$closed" ]]; then
    failed=1
    grep -B1 -A12 'ERROR: AddressSanitizer' "$run"/logs/asan.* 2>/dev/null | head -40 || true
  fi
  rows+=("| $mpm | $threads | ${complete:-0} | ${ab_failed:-?} | $closed | ${non2xx:-0} | $ok | $crashes | $sanitizer | $started | $errors | ${rps:-?} | ${p99:-?} |")
done

{
  echo "# Process replacement under sustained keep-alive load"
  echo
  echo "Written by \`bench/replacement-stress.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores:"
  echo "$requests hello-world requests from $connections keep-alive connections (\`ab -k -r\`), one Apache"
  echo "child, one pool of php-cgi (start 4, extra 4) with a new process every $max_requests"
  echo "requests$([[ $asan == 1 ]] && echo ', the module under AddressSanitizer')."
  echo "\"closed by the MPM\": requests of keep-alive connections that mpm_event closed while every"
  echo "worker was busy (sent by ab, never in Apache's access log); none reached the module."
  echo
  echo "| MPM | threads | complete | failed (ab) | closed by the MPM | non-2xx | 200 in access log | children crashed | sanitizer reports | PHP processes started | enabler errors | req/s | p99 ms |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} > "$results"
cat "$results"
exit $failed

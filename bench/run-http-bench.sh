#!/usr/bin/env bash
# HTTP benchmark: the same PHP scripts served by three Apache 2.4 stacks,
# measured with wrk on loopback.
#
#   vexo   Apache + mod_vexo_enabler and its pool of php-cgi processes
#   fcgid  Apache + mod_fcgid + php-cgi
#   fpm    Apache + mod_proxy_fcgi + php-fpm (static pool)
#
# Every stack runs from its own temporary directory on its own free loopback
# port with the Apache settings of deploy/run/httpd.conf.in (mpm_event, one
# child, 64 threads), the same php.ini (deploy/run/php.ini.in, opcache as the
# distribution ships it) and the same number of PHP processes. Each one is
# checked (the hello script must answer "Hello, world!"), warmed up, then
# measured on three URLs: a hello-world script, a CPU-bound loop and a
# 64 KiB static file (the ceiling: no PHP at all).
#
# Prints a table of requests per second and p99 latency per stack and URL,
# with the ratios of ours to the best peer, and writes it as Markdown to
# bench/results.md (overwritten; bench/where-the-time-goes.md, when present,
# is appended to it). Every server started is stopped on exit, failure or
# interrupt included, and the temporary directory is removed.
#
# After the measurements it also reports, per stack, the proportional set
# size (PSS, /proc/<pid>/smaps_rollup) of its PHP processes (our pools'
# templates, php-fpm's master included), and for our stacks the median time
# from a process's start to its first FastCGI answer, forked from the
# template and started on its own, from the enabler's log.
#
# Expects the module in the build tree: run `scripts/build.sh build all`
# first. Installs wrk, mod_fcgid and php-fpm with apt when missing (as root).
#
# Settings, from the environment (defaults in brackets):
#   VEXO_BUILD_DIR       build tree holding the module [build]
#   BENCH_DURATION       seconds of each measurement [10]
#   BENCH_ROUNDS         measurements per stack and URL; the table has their median [3]
#   BENCH_WARMUP         seconds of warm-up per stack and URL [3]
#   BENCH_CONNECTIONS    wrk connections [16]
#   BENCH_THREADS        wrk threads [2]
#   BENCH_PROCESSES      PHP processes per stack [4]
#   BENCH_MAX_REQUESTS   requests a PHP process serves before it is replaced [10000]
#   BENCH_STACKS         stacks to run, in order [vexo fcgid fpm]; vexo-off is
#                        ours without the live status table, vexo-exec ours
#                        with every PHP process started on its own
#                        (warmStart="false"), vexo-base ours from another
#                        build tree; NAME@N replaces that stack's PHP
#                        processes after N requests instead of
#                        BENCH_MAX_REQUESTS (the first stack is compared with
#                        the others)
#   BENCH_BASE_BUILD_DIR build tree of vexo-base
#   BENCH_BASE_LABEL     what vexo-base is, for the report [another build]
#   BENCH_URLS           URLs to measure [hello.php cpu.php static-64k.txt];
#                        app.php is a small application page (bench/app.php)
#   BENCH_WORDPRESS      a WordPress installation to serve under /wp/ (its
#                        front page: URL wp/); bench/wordpress-bench.sh sets
#                        it up []
#   BENCH_RESULTS        Markdown output [bench/results.md]
#   BENCH_APPENDIX       Markdown appended to it; empty for none
#                        [bench/where-the-time-goes.md]
#   BENCH_KEEP           1 keeps the temporary directory (logs) [0]
#   BENCH_CGROUP         1 runs everything in a CPU cgroup of its own, when the
#                        cgroup v1 cpu hierarchy is writable (see below) [1]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench

duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
warmup=${BENCH_WARMUP:-3}
connections=${BENCH_CONNECTIONS:-16}
threads=${BENCH_THREADS:-2}
processes=${BENCH_PROCESSES:-4}
max_requests=${BENCH_MAX_REQUESTS:-10000}
read -r -a stacks <<<"${BENCH_STACKS:-vexo fcgid fpm}"
results=${BENCH_RESULTS:-$bench/results.md}
build=${VEXO_BUILD_DIR:-$root/build}
php_cgi=/usr/bin/php-cgi8.2
php_fpm=/usr/sbin/php-fpm8.2
apache=/usr/sbin/apache2

log() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

# --- dependencies ----------------------------------------------------------

install_deps() {
  local wanted=(apache2 php8.2-cgi php8.2-fpm libapache2-mod-fcgid wrk curl python3)
  local missing=() p status
  for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  [[ $(id -u) -eq 0 ]] || die "missing Debian packages: ${missing[*]} (run as root, or apt-get install them)"
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The packages must not start the distribution's own services.
  local policy_created=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_created=1
  fi
  local rc=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  [[ $policy_created -eq 1 ]] && rm -f /usr/sbin/policy-rc.d
  [[ $rc -eq 0 ]] || die "apt-get install failed"
}

install_deps
module="$build/enabler/pkgs/vexoenablerapache/mod_vexo_enabler.so"
[[ -f "$module" ]] || die "$module is not built: run scripts/build.sh build all first"

# --- servers and clean-up ----------------------------------------------------

workdir=$(mktemp -d /tmp/vexo-bench.XXXXXX)
chmod 0755 "$workdir"
server_pids=()   # every server started (Apache, php-fpm), stopped on exit

# With the kernel's automatic session groups on, every session is scheduled
# as one group: the enabler's PHP processes (each in a session of its own)
# would then get CPU time as whole groups, while the peers' PHP processes
# share the group of this script's session with Apache and wrk, which makes
# the comparison depend on whatever else the machine runs. Inside a cgroup
# of their own no session groups apply, and every stack is scheduled alike.
cgroup=""
cgroup_home=""
cpu_root=/sys/fs/cgroup/cpu
if [[ ${BENCH_CGROUP:-1} == 1 && -w $cpu_root/cgroup.procs ]]; then
  cgroup_home=$cpu_root$(awk -F: '$2 == "cpu" || $2 ~ /(^|,)cpu(,|$)/ {print $3; exit}' /proc/self/cgroup)
  cgroup=$cpu_root/vexo-bench.$$
  if mkdir "$cgroup" 2>/dev/null && echo $$ >"$cgroup/cgroup.procs"; then
    log "running in the CPU cgroup $cgroup"
  else
    rmdir "$cgroup" 2>/dev/null || true
    cgroup=""
  fi
fi

# All descendants of a process, deepest last.
descendants() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do
    echo "$child"
    descendants "$child"
  done
}

# Stops one server by its pid: SIGTERM, then SIGKILL for it and for any of
# its descendants still alive after the grace period.
stop_server() {
  local pid=$1 family i
  kill -0 "$pid" 2>/dev/null || return 0
  family=$(descendants "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for i in $family; do
    if kill -0 "$i" 2>/dev/null; then kill -KILL "$i" 2>/dev/null || true; fi
  done
  return 0
}

# Stops every server started, the last started first: a stack's Apache
# (its PHP processes go with it) before its php-fpm.
stop_stack() {
  local i
  for ((i = ${#server_pids[@]} - 1; i >= 0; i--)); do stop_server "${server_pids[$i]}"; done
  server_pids=()
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_stack
  if [[ -n $cgroup ]]; then
    echo $$ >"$cgroup_home/cgroup.procs" 2>/dev/null || echo $$ >"$cpu_root/cgroup.procs" 2>/dev/null || true
    rmdir "$cgroup" 2>/dev/null || log "could not remove $cgroup"
  fi
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    log "kept $workdir"
  else
    rm -rf "$workdir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# The site every stack serves.
site=$workdir/site
mkdir -p "$site"
cp "$root/deploy/site/hello.php" "$root/deploy/site/cpu.php" "$site/"
cp "$bench/opcache.php" "$bench/app.php" "$site/"
cp -r "$bench/app" "$site/"
python3 -c 'import sys; sys.stdout.write(("0123456789abcdef" * 63 + "\n" * 16) * 64)' >"$site/static-64k.txt"
[[ $(stat -c %s "$site/static-64k.txt") -eq 65536 ]] || die "static file is not 64 KiB"
chmod -R a+rX "$site"
if [[ -n ${BENCH_WORDPRESS:-} ]]; then
  [[ -f $BENCH_WORDPRESS/wp-blog-header.php ]] || die "$BENCH_WORDPRESS is no WordPress installation"
  ln -s "$BENCH_WORDPRESS" "$site/wp"
fi

read -r -a urls <<<"${BENCH_URLS:-hello.php cpu.php static-64k.txt}"
declare -A url_label=([hello.php]="hello world" [cpu.php]="CPU loop" [app.php]="application page"
  [static-64k.txt]="static 64 KiB" [wp/]="WordPress front page")
declare -A base_label=(
  [vexo]="Apache + mod_vexo_enabler + php-cgi"
  [vexo-off]="Apache + mod_vexo_enabler + php-cgi, no status table"
  [vexo-exec]="Apache + mod_vexo_enabler + php-cgi, each process started on its own"
  [vexo-base]="Apache + mod_vexo_enabler + php-cgi, ${BENCH_BASE_LABEL:-another build}"
  [fcgid]="Apache + mod_fcgid + php-cgi"
  [fpm]="Apache + mod_proxy_fcgi + php-fpm"
)
# A stack is BASE or BASE@N (its processes replaced after N requests).
declare -A stack_label stack_base stack_max
for given in "${stacks[@]}"; do
  stack_base[$given]=${given%@*}
  stack_max[$given]=$max_requests
  [[ $given == *@* ]] && stack_max[$given]=${given#*@}
  [[ -n ${base_label[${stack_base[$given]}]:-} ]] || die "unknown stack $given"
  stack_label[$given]="${base_label[${stack_base[$given]}]}"
  [[ $given == *@* ]] && stack_label[$given]+=", replaced every ${stack_max[$given]} requests"
done

# Stages a stack's run directory; sets conf to its httpd.conf.
stage() {
  local stack=$1 rundir=$2 port=$3 handler extra_modules global=""
  local base=${stack_base[$stack]} max_requests=${stack_max[$stack]}
  # Our stack: the project's own staging, with a fixed-size pool and the
  # live status table (its page at /vexo-status), except for vexo-off and
  # the peers. The enabler logs at Info level, which names how long each
  # process took to start (a few lines per start, none per request).
  local status=0 warm=true stack_build=$build
  [[ $base == vexo || $base == vexo-exec || $base == vexo-base ]] && status=1
  [[ $base == vexo-exec ]] && warm=false
  if [[ $base == vexo-base ]]; then
    stack_build=${BENCH_BASE_BUILD_DIR:-}
    [[ -f $stack_build/enabler/pkgs/vexoenablerapache/mod_vexo_enabler.so ]] ||
      die "vexo-base: BENCH_BASE_BUILD_DIR names no build tree with the module: '$stack_build'"
  fi
  VEXO_BUILD_DIR="$stack_build" VEXO_SITE="$site" VEXO_MODE=sync VEXO_STATUS=$status \
    VEXO_START="$processes" VEXO_EXTRA=0 VEXO_MAX_REQUESTS="$max_requests" VEXO_VERBOSITY=2 \
    VEXO_WARM_START=$warm "$root/scripts/stage-server.sh" "$rundir" "$port" >/dev/null
  conf=$rundir/conf/httpd.conf
  [[ $base == vexo* ]] && return 0

  # A peer: the same httpd.conf without the enabler, PHP handed to the peer.
  case $base in
    fcgid)
      mkdir -p "$rundir/runtime/fcgid"
      [[ $(id -u) -eq 0 ]] && chown www-data:www-data "$rundir/runtime/fcgid"
      extra_modules="LoadModule fcgid_module /usr/lib/apache2/modules/mod_fcgid.so"
      handler="SetHandler fcgid-script
    Options +ExecCGI
    FcgidWrapper $php_cgi .php"
      global="FcgidIPCDir \"$rundir/runtime/fcgid\"
FcgidProcessTableFile \"$rundir/runtime/fcgid_shm\"
FcgidMaxProcesses $processes
FcgidMaxProcessesPerClass $processes
FcgidMinProcessesPerClass $processes
FcgidMaxRequestsPerProcess $max_requests
FcgidMaxRequestLen 16777216
FcgidIOTimeout 120
FcgidInitialEnv PHPRC \"$rundir/conf/php.ini\"
FcgidInitialEnv PHP_FCGI_MAX_REQUESTS $max_requests"
      ;;
    fpm)
      extra_modules="LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so
LoadModule proxy_fcgi_module /usr/lib/apache2/modules/mod_proxy_fcgi.so"
      handler="SetHandler \"proxy:unix:$rundir/runtime/php-fpm.sock|fcgi://localhost\""
      write_fpm_conf "$rundir" "$max_requests"
      ;;
  esac
  python3 - "$conf" "$extra_modules" "$handler" "$global" <<'PY'
import sys
path, modules, handler, extra = sys.argv[1:]
out = []
for line in open(path).read().splitlines():
    if 'mod_vexo_enabler.so' in line:
        out.append(modules)
    elif line.startswith('VexoEnablerConfig'):
        continue
    elif line.strip() == 'SetHandler vexo-enabler-script':
        out.append('    ' + handler)
    else:
        out.append(line)
text = '\n'.join(out + [extra]) + '\n'
assert 'vexo' not in text.lower().replace('vexo-bench', ''), 'enabler settings left in a peer configuration'
open(path, 'w').write(text)
PY
}

write_fpm_conf() {
  local rundir=$1 max_requests=$2 user=""
  if [[ $(id -u) -eq 0 ]]; then
    user="user = www-data
group = www-data
listen.owner = www-data
listen.group = www-data"
  fi
  cat >"$rundir/conf/php-fpm.conf" <<EOF
[global]
pid = $rundir/runtime/php-fpm.pid
error_log = $rundir/logs/php-fpm.log
daemonize = no

[bench]
$user
listen = $rundir/runtime/php-fpm.sock
listen.mode = 0660
listen.backlog = 511
pm = static
pm.max_children = $processes
pm.max_requests = $max_requests
chdir = $site
clear_env = no
EOF
}

# Starts a stack's servers; adds their pids to server_pids.
start_stack() {
  local stack=$1 rundir=$2 port=$3 i
  if [[ ${stack_base[$stack]} == fpm ]]; then
    "$php_fpm" --nodaemonize --fpm-config "$rundir/conf/php-fpm.conf" -c "$rundir/conf/php.ini" \
      >"$rundir/logs/php-fpm.out" 2>&1 &
    server_pids+=($!)
    for ((i = 0; i < 100; i++)); do
      [[ -S $rundir/runtime/php-fpm.sock ]] && break
      kill -0 "${server_pids[-1]}" 2>/dev/null || die "php-fpm did not start: $(cat "$rundir/logs/php-fpm.out")"
      sleep 0.1
    done
    [[ -S $rundir/runtime/php-fpm.sock ]] || die "php-fpm did not open its socket"
  fi
  "$apache" -t -f "$conf" >/dev/null 2>&1 || die "$stack: bad configuration: $("$apache" -t -f "$conf" 2>&1)"
  "$apache" -f "$conf" -DFOREGROUND >"$rundir/logs/apache.out" 2>&1 &
  server_pids+=($!)
  local pid=$!
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/static-64k.txt" && return 0
    kill -0 "$pid" 2>/dev/null || die "$stack: Apache exited: $(cat "$rundir/logs/apache.out" "$rundir/logs/error.log" 2>/dev/null)"
    sleep 0.1
  done
  die "$stack: Apache does not answer on port $port"
}

# Converts a wrk latency ("812.00us", "3.21ms", "1.02s") to milliseconds.
to_ms() {
  python3 -c '
import re, sys
m = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", sys.argv[1])
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}
print("%.3f" % (float(m.group(1)) * scale[m.group(2)]) if m else "nan")' "$1"
}

# The Apache child that serves requests: the one with the worker threads.
apache_child() {
  local child
  for child in $(pgrep -P "$1"); do
    [[ $(awk '/^Threads:/ {print $2}' "/proc/$child/status") -gt 8 ]] && { echo "$child"; return 0; }
  done
  return 1
}

# CPU time (user + system, clock ticks) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Runs wrk; sets rps, p99 (ms), errors (non-2xx responses + socket errors)
# and, given the Apache child's pid, cpu_us: its CPU time per request.
measure() {
  local url=$1 seconds=$2 child=${3:-} out t0=0 t1 requests
  [[ -n $child ]] && t0=$(cpu_ticks "$child")
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  local non2xx sockerr
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  sockerr=$(awk '/Socket errors:/ {n = 0; for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i; print n}' <<<"$out")
  errors=$((${non2xx:-0} + ${sockerr:-0}))
  cpu_us=nan
  if [[ -n $child ]]; then
    t1=$(cpu_ticks "$child")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    cpu_us=$(awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN {printf "%.0f", n ? t * 1e6 / hz / n : 0}')
  fi
  [[ -n $rps ]] || die "wrk gave no result for $url: $out"
}

# Number of PHP processes among a server's descendants.
php_processes() {
  local pid n=0
  for pid in $(descendants "$1"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in php-cgi*|php-fpm*) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

# PSS in KiB of a server's PHP processes (templates and php-fpm's master
# included), and how many there are: "KIB COUNT".
php_pss() {
  local pid kib=0 n=0 one
  for pid in "$1" $(descendants "$1"); do
    case $(cat "/proc/$pid/comm" 2>/dev/null) in
      php-cgi*|php-fpm*|php-template)
        one=$(awk '$1 == "Pss:" {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
        [[ -n $one ]] && { kib=$((kib + one)); n=$((n + 1)); }
        ;;
    esac
  done
  echo "$kib $n"
}

# Medians, in ms, of the starts our enabler logged: "FORKED_MS N EXEC_MS N".
start_times() {
  python3 - "$1" <<'PY'
import re, statistics, sys
forked, own = [], []
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"answered (\d+) us after its start began \((forked from the template|started on its own)\)", line)
    if m:
        (forked if m.group(2).startswith("forked") else own).append(int(m.group(1)) / 1000.0)
def med(values):
    return "%.2f" % statistics.median(values) if values else "-"
print(med(forked), len(forked), med(own), len(own))
PY
}

# Median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# Every stack is started, checked and left running; the measurements then
# take turns between the stacks, round after round, so that anything else
# the machine does falls on all of them alike.
declare -A BASE PID CHILD RPS P99 CPU ERR OPCACHE PROCS RUNDIR PSS STARTS
for stack in "${stacks[@]}"; do
  rundir=$workdir/${stack//@/-}
  port=$(free_port)
  log "$stack: ${stack_label[$stack]} on 127.0.0.1:$port"
  stage "$stack" "$rundir" "$port"
  start_stack "$stack" "$rundir" "$port"
  BASE[$stack]=http://127.0.0.1:$port
  PID[$stack]=${server_pids[-1]}
  CHILD[$stack]=$(apache_child "${server_pids[-1]}") || die "$stack: no Apache child with worker threads"
  [[ ${stack_base[$stack]} == fpm ]] && PID[$stack]=${server_pids[-2]}
  RUNDIR[$stack]=$rundir

  body=$(curl -sS --max-time 30 "${BASE[$stack]}/hello.php") || die "$stack: hello.php failed"
  [[ $body == "Hello, world!" ]] || die "$stack: hello.php answered '$body'"
  body=$(curl -sS --max-time 30 "${BASE[$stack]}/cpu.php") || die "$stack: cpu.php failed"
  [[ $body == "sum of square roots up to 200000:"* ]] || die "$stack: cpu.php answered '$body'"
  if [[ -n ${BENCH_WORDPRESS:-} ]]; then
    code=$(curl -sS -o "$rundir/wp.html" -w '%{http_code}' --max-time 60 "${BASE[$stack]}/wp/") ||
      die "$stack: the WordPress front page failed"
    [[ $code == 200 ]] && grep -q '</html>' "$rundir/wp.html" ||
      die "$stack: the WordPress front page answered $code: $(head -c 300 "$rundir/wp.html")"
  fi
  body=$(curl -sS --max-time 30 "${BASE[$stack]}/app.php") || die "$stack: app.php failed"
  [[ $body == *"Visits in this session: "* ]] || die "$stack: app.php answered '${body:0:300}'"
  OPCACHE[$stack]=$(curl -sS --max-time 30 "${BASE[$stack]}/opcache.php")
  log "$stack: serves PHP (opcache ${OPCACHE[$stack]})"
done

log "load average before measuring: $(cut -d' ' -f1-3 /proc/loadavg)"
for url in "${urls[@]}"; do
  for stack in "${stacks[@]}"; do measure "${BASE[$stack]}/$url" "$warmup"; done
  declare -A r_rps=() r_p99=() r_cpu=() r_err=()
  for ((round = 0; round < rounds; round++)); do
    # Rotate the order so that no stack always goes first.
    n=${#stacks[@]}
    for ((k = 0; k < n; k++)); do
      stack=${stacks[$(((k + round) % n))]}
      measure "${BASE[$stack]}/$url" "$duration" "${CHILD[$stack]}"
      r_rps[$stack]+="$rps " r_p99[$stack]+="$p99 " r_cpu[$stack]+="$cpu_us " r_err[$stack]=$((${r_err[$stack]:-0} + errors))
      log "$stack: ${url_label[$url]}, round $((round + 1)): $rps req/s, p99 $p99 ms, Apache CPU $cpu_us us/req, $errors errors"
    done
  done
  for stack in "${stacks[@]}"; do
    # The lists are split into their numbers on purpose.
    # shellcheck disable=SC2086
    {
      RPS[$stack,$url]=$(median ${r_rps[$stack]}) P99[$stack,$url]=$(median ${r_p99[$stack]})
      CPU[$stack,$url]=$(median ${r_cpu[$stack]})
    }
    ERR[$stack,$url]=${r_err[$stack]}
  done
  unset r_rps r_p99 r_cpu r_err
done
log "load average after measuring: $(cut -d' ' -f1-3 /proc/loadavg)"

for stack in "${stacks[@]}"; do
  PROCS[$stack]=$(php_processes "${PID[$stack]}")
  PSS[$stack]=$(php_pss "${PID[$stack]}")
  if [[ ${stack_base[$stack]} == vexo* ]]; then
    STARTS[$stack]=$(start_times "${RUNDIR[$stack]}/logs/enabler.log")
  fi
  if curl -s "${BASE[$stack]}/hello.php" | grep -q '<?php'; then die "$stack: sent PHP source"; fi
done
stop_stack

# --- report ------------------------------------------------------------------

report() {
  local stack url
  {
    for stack in "${stacks[@]}"; do
      for url in "${urls[@]}"; do
        printf 'row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$stack" "${stack_label[$stack]}" "$url" "${url_label[$url]}" \
          "${RPS[$stack,$url]}" "${P99[$stack,$url]}" "${CPU[$stack,$url]}" "${ERR[$stack,$url]}"
      done
      printf 'opcache\t%s\t%s\t%s\n' "$stack" "${OPCACHE[$stack]}" "${PROCS[$stack]}"
    done
  } | python3 "$bench/report.py" "$@"
}

meta="$(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) CPUs ($(lscpu | awk -F: '/Model name/ {gsub(/^ +/, "", $2); print $2; exit}')); Linux $(uname -r)
$("$apache" -v | awk -F': ' '/Server version/ {print $2}'); PHP $("$php_cgi" -v | awk 'NR == 1 {print $2}'); $( (wrk -v 2>&1 || true) | awk 'NR == 1 {print $1, $2}')
wrk -t$threads -c$connections -d${duration}s --latency after ${warmup}s of warm-up per URL, median of $rounds round(s), stacks taking turns; $processes PHP processes per stack, each replaced after $max_requests requests
mpm_event, ServerLimit 1, ThreadsPerChild 64, KeepAlive On; the same php.ini for every stack
$(if [[ -n $cgroup ]]; then echo "all servers and wrk in one CPU cgroup of their own (no session groups)"; else echo "no CPU cgroup of its own: session groups $(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null || echo unknown)"; fi)
module from $build (built $(date -u -r "$module" '+%Y-%m-%d %H:%M UTC'), build type $(awk -F= '/^CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null))$(if [[ " ${stacks[*]} " == *" vexo-base "* ]]; then echo "; vexo-base from ${BENCH_BASE_BUILD_DIR}"; fi)$(if [[ $(cat /proc/self/status | awk '/Cpus_allowed_list/ {print $2}') != "0-$(($(nproc --all) - 1))" ]]; then echo "; pinned to CPUs $(awk '/Cpus_allowed_list/ {print $2}' /proc/self/status)"; fi); load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

# PHP memory after the run, and how long our processes took to start.
memory_and_starts() {
  local stack pss count
  echo
  echo "PHP memory after the run (PSS, smaps_rollup) and process starts (start to first FastCGI answer, median):"
  echo
  echo "| stack | PHP processes | PSS | forked from the template | started on its own |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  for stack in "${stacks[@]}"; do
    read -r pss count <<<"${PSS[$stack]}"
    local forked=- nf=0 own=- no=0
    [[ -n ${STARTS[$stack]:-} ]] && read -r forked nf own no <<<"${STARTS[$stack]}"
    printf '| %s | %s | %.1f MiB | %s | %s |\n' "${stack_label[$stack]}" "$count" "$(awk -v k="$pss" 'BEGIN {print k / 1024}')" \
      "$([[ $forked == - ]] && echo - || echo "$forked ms ($nf starts)")" "$([[ $own == - ]] && echo - || echo "$own ms ($no starts)")"
  done
}

report --text --meta "$meta"
memory_and_starts
report --markdown --meta "$meta" --appendix "${BENCH_APPENDIX-$bench/where-the-time-goes.md}" >"$results"
memory_and_starts >>"$results"
log "wrote $results"

#!/usr/bin/env bash
# Who holds back the web server's threads: for each of our stacks that
# `BENCH_KEEP=1 bench/run-http-bench.sh` left in its kept directory, the
# Apache threads' wake-ups that waited long for a processor, and what ran on
# that processor meanwhile (a template's fork, a PHP process's first runs,
# its last runs, ...).
#
#   bench/wakeup-delays.sh /tmp/vexo-bench.XXXXXX [STACK...] (default: vexo vexo-500)
#
# For each stack: starts its Apache, warms it up with wrk for 2 s, records
# the scheduler's events (`perf sched record`) during `wrk -t2 -c16 -d4s`
# on /hello.php, and reads them back with `perf sched timehist`. A wake-up
# counts as held back when it waited over 0.5 ms; the task blamed is the
# one that ran last on that processor before the woken thread got it, and
# for a PHP process which of its runs that was (first 5, last 2, between).
# Needs perf (Debian's linux-perf) and root. Counts move with the machine's
# load; compare stacks in one run.
set -uo pipefail
kept=${1:?usage: $0 KEPT_DIR [STACK...]}
shift
stacks=("$@")
[[ ${#stacks[@]} -gt 0 ]] || stacks=(vexo vexo-500)
apache=/usr/sbin/apache2
work=$(mktemp -d)
apid=""
cleanup() {
  [[ -n $apid ]] && { kill -TERM "$apid" 2>/dev/null; wait "$apid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

analyse() {
  python3 - "$1" <<'EOF'
import collections, sys
events = []
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) < 6 or not p[1].startswith('['):
        continue
    try:
        delay, run = float(p[-2]), float(p[-1])
    except ValueError:
        continue
    events.append((p[1], p[2], delay, run))
runs = collections.defaultdict(list)
for i, (_, task, _, _) in enumerate(events):
    if task.startswith('php-cgi'):
        runs[task].append(i)
which = {}
for indices in runs.values():
    for k, i in enumerate(indices):
        which[i] = 'first 5 runs' if k < 5 else ('last 2 runs' if k >= len(indices) - 2 else 'other runs')
last_on = {}
wakeups = held = 0
blame = collections.Counter()
lengths = collections.defaultdict(list)
for i, (cpu, task, delay, run) in enumerate(events):
    if task.startswith('apache2'):
        wakeups += 1
        if delay > 0.5 and cpu in last_on:
            held += 1
            j = last_on[cpu]
            name = events[j][1].split('[')[0]
            if name.startswith('php-cgi'):
                name += ', ' + which.get(j, '?')
            blame[name] += 1
            lengths[name].append(events[j][3])
    last_on[cpu] = i
print(f'  Apache wake-ups {wakeups}, held back over 0.5 ms {held}')
for name, count in blame.most_common(8):
    r = sorted(lengths[name])
    print(f'    {count:5d} behind {name} (its run: median {r[len(r) // 2]:.2f} ms)')
EOF
}

for stack in "${stacks[@]}"; do
  dir=$kept/$stack
  conf=$dir/conf/httpd.conf
  [[ -f $conf ]] || { echo "$stack: no $conf" >&2; continue; }
  port=$(grep -m1 '^Listen' "$conf" | sed 's/.*://')
  "$apache" -f "$conf" -DFOREGROUND >"$work/apache.out" 2>&1 &
  apid=$!
  for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/hello.php" && break; sleep 0.1; done
  wrk -t2 -c16 -d2s "http://127.0.0.1:$port/hello.php" >/dev/null
  perf sched record -o "$work/sched.data" -- wrk -t2 -c16 -d4s --latency "http://127.0.0.1:$port/hello.php" \
    >"$work/wrk.out" 2>/dev/null
  kill -TERM "$apid" 2>/dev/null
  wait "$apid" 2>/dev/null
  apid=""
  echo "$stack: $(awk '/Requests\/sec/{print $2 " req/s"}' "$work/wrk.out"), p99 $(awk '/ 99%/{print $2}' "$work/wrk.out")"
  perf sched timehist -i "$work/sched.data" >"$work/timehist.txt" 2>/dev/null
  analyse "$work/timehist.txt"
done

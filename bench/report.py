#!/usr/bin/env python3
"""Formats the figures of bench/run-http-bench.sh.

Reads tab-separated lines on standard input:
  row <stack> <stack label> <url> <url label> <req/s> <p99 ms> <Apache CPU us/req> <errors>
  opcache <stack> <on|off> <PHP processes counted at the end>
and prints either a text table (--text) or Markdown (--markdown). The first
stack is ours; the ratios compare it with the best of the others.
"""
import argparse
import math
import sys


def number(text):
    try:
        return float(text)
    except ValueError:
        return math.nan


def main():
    parser = argparse.ArgumentParser()
    form = parser.add_mutually_exclusive_group(required=True)
    form.add_argument('--text', action='store_true')
    form.add_argument('--markdown', action='store_true')
    parser.add_argument('--meta', default='')
    parser.add_argument('--appendix', default='')
    args = parser.parse_args()

    rows, stacks, urls, labels, opcache, procs = {}, [], [], {}, {}, {}
    for line in sys.stdin.read().splitlines():
        fields = line.split('\t')
        if fields[0] == 'row':
            _, stack, slabel, url, ulabel, rps, p99, cpu, errors = fields
            if stack not in stacks:
                stacks.append(stack)
            if url not in urls:
                urls.append(url)
            labels[stack], labels[url] = slabel, ulabel
            rows[stack, url] = (number(rps), number(p99), number(cpu), int(errors or 0))
        elif fields[0] == 'opcache':
            opcache[fields[1]] = fields[2]
            procs[fields[1]] = fields[3] if len(fields) > 3 else '?'

    ours, peers = stacks[0], stacks[1:]
    table = [['Stack', 'URL', 'req/s', 'p99 (ms)', 'Apache CPU (us/req)', 'errors']]
    for stack in stacks:
        for url in urls:
            rps, p99, cpu, errors = rows[stack, url]
            table.append([labels[stack], labels[url], '%.0f' % rps, '%.2f' % p99, '%.0f' % cpu, str(errors)])

    ratios = [['URL', 'best peer (req/s)', 'ours / best req/s', 'best peer (p99)', 'ours / best p99']]
    for url in urls:
        if not peers:
            break
        best_rps = max(peers, key=lambda s: rows[s, url][0])
        best_p99 = min(peers, key=lambda s: rows[s, url][1])
        ratios.append([labels[url], labels[best_rps], '%.2f' % (rows[ours, url][0] / rows[best_rps, url][0]),
                       labels[best_p99], '%.2f' % (rows[ours, url][1] / rows[best_p99, url][1])])

    notes = [
        'req/s ratio above 1: ours serves more; p99 ratio below 1: ours answers faster.',
        'errors: non-2xx responses and socket errors that wrk saw, summed over the rounds.',
        'Apache CPU: user + system time of the Apache child (worker threads, this module or the peer module)'
        ' per request; the PHP processes, wrk and, for mod_fcgid, its process manager are not counted.',
        'opcache: ' + ', '.join('%s %s' % (labels[s], opcache.get(s, '?')) for s in stacks) + '.',
        'PHP processes running after the measurements: '
        + ', '.join('%s %s' % (labels[s], procs.get(s, '?')) for s in stacks) + '.',
    ]
    out = []
    if args.text:
        for block in (table, ratios):
            widths = [max(len(r[i]) for r in block) for i in range(len(block[0]))]
            for n, r in enumerate(block):
                out.append('  '.join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
                if n == 0:
                    out.append('  '.join('-' * w for w in widths))
            out.append('')
        out += notes
        print('\n'.join(out))
        return

    def md(block):
        lines = ['| ' + ' | '.join(block[0]) + ' |',
                 '|' + '|'.join(' --- ' if i < 2 else ' ---: ' for i in range(len(block[0]))) + '|']
        lines += ['| ' + ' | '.join(r) + ' |' for r in block[1:]]
        return lines

    out = ['# HTTP benchmark', '',
           'Written by `bench/run-http-bench.sh` (overwritten on each run).', '']
    out += ['    ' + m for m in args.meta.splitlines()] + ['']
    out += ['## Requests per second and p99 latency', ''] + md(table) + ['']
    out += ['## Ours against the best peer', ''] + md(ratios) + ['']
    out += ['- ' + n for n in notes]
    if args.appendix:
        try:
            with open(args.appendix) as f:
                out += ['', f.read().rstrip()]
        except FileNotFoundError:
            pass
    print('\n'.join(out))


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""How many extra PHP processes idle reaping ends under a light load.

For each build tree given (NAME=BUILD_DIR), stages our stack with a pool of
2 processes that may grow to 8 and an idle time-out, grows it to 8 with a
burst of slow requests, then sends a light load (a few clients, each
pausing between requests) and counts the processes that idle reaping ended
and the PHP processes left. Run as root or as the server's user; every
server is stopped at the end.

Usage: bench/idle-reaping.py [--seconds N] [--idle-timeout S] NAME=BUILD_DIR...
"""
import argparse
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def php_processes(apache_pid):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        ppid = int(fields[1])
        if comm.startswith("php-cgi"):
            try:
                with open(f"/proc/{ppid}/stat") as f:
                    grand = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if grand == apache_pid:
                found.append(int(pid))
    return found


def run(name, build, args):
    work = tempfile.mkdtemp(prefix="vexo-reap.")
    os.chmod(work, 0o755)
    site = os.path.join(work, "site")
    os.mkdir(site)
    with open(os.path.join(site, "pid.php"), "w") as f:
        f.write("<?php\nif (isset($_GET['sleep'])) usleep((int)$_GET['sleep'] * 1000);\necho getmypid();\n")
    port = free_port()
    env = dict(os.environ, VEXO_BUILD_DIR=build, VEXO_SITE=site, VEXO_START="2", VEXO_EXTRA="6",
               VEXO_IDLE_TIMEOUT=str(args.idle_timeout), VEXO_MAX_REQUESTS="100000", VEXO_VERBOSITY="2")
    rundir = os.path.join(work, "server")
    conf = subprocess.run([os.path.join(ROOT, "scripts/stage-server.sh"), rundir, str(port)], env=env,
                          check=True, capture_output=True, text=True).stdout.strip()
    apache = subprocess.Popen(["/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"])
    try:
        for _ in range(200):
            try:
                if get(port, "/pid.php")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        # The burst: more slow requests at once than the pool may have.
        burst = [threading.Thread(target=get, args=(port, "/pid.php?sleep=1500")) for _ in range(12)]
        for t in burst:
            t.start()
        for t in burst:
            t.join()
        grown = len(php_processes(apache.pid))
        # The light load.
        stop = time.time() + args.seconds
        served = set()
        lock = threading.Lock()

        def client():
            while time.time() < stop:
                status, body = get(port, "/pid.php")
                with lock:
                    served.add(body)
                time.sleep(args.pause)

        clients = [threading.Thread(target=client) for _ in range(args.clients)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        left = len(php_processes(apache.pid))
        with open(os.path.join(rundir, "logs/enabler.log")) as f:
            reaped = sum("to end: idle for" in line for line in f)
        return name, grown, reaped, left, len(served)
    finally:
        apache.send_signal(signal.SIGTERM)
        try:
            apache.wait(timeout=30)
        except subprocess.TimeoutExpired:
            apache.kill()
            apache.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--idle-timeout", type=int, default=5)
    parser.add_argument("--clients", type=int, default=2)
    parser.add_argument("--pause", type=float, default=0.05, help="seconds each client waits between requests")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    print(f"pool of 2 processes, at most 8, idle time-out {args.idle_timeout} s; burst of 12 slow requests, then "
          f"{args.clients} clients each pausing {args.pause * 1000:.0f} ms between requests for {args.seconds:.0f} s")
    print("| build | processes after the burst | ended by idle reaping | processes left | processes that served |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for item in args.builds:
        name, build = item.split("=", 1)
        print("| %s | %d | %d | %d | %d |" % run(name, build, args), flush=True)


if __name__ == "__main__":
    sys.exit(main())

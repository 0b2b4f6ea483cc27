# Sourced by the benchmark scripts that run a staged Apache of their own:
# a free loopback port, and the stop of the Apache whose pid is in
# $apache_pid (SIGTERM, up to 10 s for it to end, then SIGKILL).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

apache_pid=""
stop_apache() {
  if [[ -n $apache_pid ]]; then
    kill -TERM "$apache_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$apache_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$apache_pid" 2>/dev/null || true
    apache_pid=""
  fi
}

#!/usr/bin/env bash
# Starts and stops the private MariaDB server of the database tests.
# Usage: mariadb-test-server.sh start|stop DIR
#
# start: creates a data directory under DIR, runs mariadbd on 127.0.0.1 on a
#        free port (its socket and pid file in DIR too), creates the test
#        account with a fresh random password and writes DIR/server.env
#        (host, port, user, password, database), readable by its owner only.
#        Without the MariaDB programs it says so and leaves no server.env:
#        the tests then skip, or fail when CI=true, as does this script.
# stop:  stops the server by its pid file and removes DIR.
# Every wait is bounded.
set -uo pipefail

action=${1:-}
dir=${2:-}
[[ -n "$action" && -n "$dir" ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

server_pid() {
  [[ -s "$dir/mariadbd.pid" ]] && cat "$dir/mariadbd.pid"
}

stop_server() {
  local pid
  pid=$(server_pid) || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "mariadbd $pid did not stop within 30 s: killing it" >&2
  kill -KILL "$pid" 2>/dev/null
  return 0
}

case "$action" in
stop)
  stop_server
  rm -rf "$dir"
  exit 0
  ;;
start) ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac

mariadbd=$(command -v mariadbd || echo /usr/sbin/mariadbd)
for tool in "$mariadbd" "$(command -v mariadb-install-db)" "$(command -v mariadb-admin)" "$(command -v mariadb)"; do
  if [[ -z "$tool" || ! -x "$tool" ]]; then
    echo "The MariaDB server programs are missing (scripts/install-deps.sh test installs mariadb-server)."
    [[ "${CI:-}" == true ]] && exit 1
    exit 0
  fi
done

# A server left over from an interrupted run of this tree.
stop_server
rm -rf "$dir"
mkdir -p "$dir" && chmod 700 "$dir" || exit 1

# The server runs as whoever runs this script; its administrator account is
# that system user, authenticated by the socket.
admin=$(id -un)
user_args=(--user="$admin")
install_args=()
[[ "$admin" != root ]] && install_args=(--auth-root-socket-user="$admin")

if ! mariadb-install-db --no-defaults "${user_args[@]}" "${install_args[@]}" --datadir="$dir/data" \
     --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1; then
  echo "mariadb-install-db failed:" >&2; cat "$dir/install.log" >&2; exit 1
fi

# A port the kernel reports free; the server's own bind below is the proof.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$mariadbd" --no-defaults "${user_args[@]}" --datadir="$dir/data" --socket="$dir/mariadbd.sock" \
  --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" \
  --log-error="$dir/mariadbd.err" --skip-name-resolve --innodb-buffer-pool-size=16M \
  --innodb-log-file-size=8M --performance-schema=OFF </dev/null >/dev/null 2>&1 &
launched=$!

ready=0
for _ in $(seq 1 600); do
  if mariadb-admin --no-defaults --socket="$dir/mariadbd.sock" -u"$admin" ping >/dev/null 2>&1; then
    ready=1; break
  fi
  kill -0 "$launched" 2>/dev/null || break
  sleep 0.1
done
if [[ $ready -ne 1 ]]; then
  echo "mariadbd did not start within 60 s:" >&2
  tail -n 30 "$dir/mariadbd.err" >&2
  kill -KILL "$launched" 2>/dev/null
  exit 1
fi

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb --no-defaults --socket="$dir/mariadbd.sock" -u"$admin" <<SQL || { echo "creating the test account failed" >&2; stop_server; exit 1; }
CREATE DATABASE vexotest;
CREATE USER 'vexotest'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL ON vexotest.* TO 'vexotest'@'127.0.0.1';
GRANT PROCESS, CONNECTION ADMIN ON *.* TO 'vexotest'@'127.0.0.1';
SQL

umask 077
cat >"$dir/server.env.tmp" <<ENV
host=127.0.0.1
port=$port
user=vexotest
password=$password
database=vexotest
ENV
mv "$dir/server.env.tmp" "$dir/server.env"
echo "MariaDB test server on 127.0.0.1:$port (pid $(server_pid))"

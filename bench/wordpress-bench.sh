#!/usr/bin/env bash
# A real application: WordPress from Debian's package on MariaDB, served by
# our stack, php-fpm and mod_fcgid side by side (bench/run-http-bench.sh),
# on its front page and on hello world, 8 PHP processes per stack, with and
# without a replacement every 500 requests.
#
# Run as root; not part of CI. Installs wordpress, its default theme,
# mariadb-server and php8.2-mysql with apt when missing (without starting
# their services), starts a MariaDB server of its own on a private socket
# with a fresh data directory, writes the blog's configuration
# /etc/wordpress/config-127.0.0.1.php (one already there is put back
# afterwards), installs the blog, runs the benchmark and removes everything
# it started or wrote. Results: bench/wordpress-results.md.
#
# Settings, from the environment (defaults in brackets): those of
# run-http-bench.sh, with
#   BENCH_STACKS     [vexo vexo@500 fpm fpm@500 fcgid@500]
#   BENCH_URLS       [wp/ hello.php]
#   BENCH_PROCESSES  [8]
#   BENCH_RESULTS    [bench/wordpress-results.md]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

log() { printf '[wordpress-bench] %s\n' "$*" >&2; }
die() { printf '[wordpress-bench] error: %s\n' "$*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || die "run as root: it installs packages and starts MariaDB"

# "php" satisfies WordPress's need of PHP with the php-cgi that is there:
# without it apt would pick Apache's PHP module and enable it in the
# system's Apache.
wanted=(php wordpress wordpress-theme-twentytwentythree mariadb-server php8.2-mysql php8.2-cli)
missing=()
for p in "${wanted[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  policy_created=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_created=1
  fi
  rc=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends php >/dev/null &&
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; } || rc=$?
  [[ $policy_created -eq 1 ]] && rm -f /usr/sbin/policy-rc.d
  [[ $rc -eq 0 ]] || die "apt-get install failed"
fi

workdir=$(mktemp -d /tmp/vexo-wordpress.XXXXXX)
chmod 0755 "$workdir"
config=/etc/wordpress/config-127.0.0.1.php
backup=""
db_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $db_pid ]] && kill -0 "$db_pid" 2>/dev/null; then
    kill -TERM "$db_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$db_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$db_pid" 2>/dev/null || true
  fi
  rm -f "$config"
  [[ -n $backup ]] && mv "$backup" "$config"
  rm -rf "$workdir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# MariaDB of its own: a fresh data directory, a socket only.
socket=$workdir/run/mysqld.sock
mkdir "$workdir/db" "$workdir/run"
chown mysql:mysql "$workdir/db" "$workdir/run"
mariadb-install-db --user=mysql --datadir="$workdir/db" --auth-root-authentication-method=socket \
  --skip-test-db >"$workdir/install-db.log" 2>&1 || die "mariadb-install-db failed: $(tail -5 "$workdir/install-db.log")"
mariadbd --user=mysql --datadir="$workdir/db" --socket="$socket" --skip-networking \
  --pid-file="$workdir/run/mysqld.pid" --log-error="$workdir/run/mysqld.err" &
db_pid=$!
for _ in $(seq 300); do
  [[ -S $socket ]] && break
  kill -0 "$db_pid" 2>/dev/null || die "MariaDB did not start: $(tail -5 "$workdir/run/mysqld.err")"
  sleep 0.1
done
[[ -S $socket ]] || die "MariaDB opened no socket"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mariadb --socket="$socket" -uroot <<SQL
CREATE DATABASE wordpress;
CREATE USER 'wordpress'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON wordpress.* TO 'wordpress'@'localhost';
SQL

# The blog answers under whatever port a stack listens on; no cron request
# of its own during the measurements.
[[ -e $config ]] && { backup=$workdir/config-backup.php; cp -p "$config" "$backup"; }
salt() { head -c 48 /dev/urandom | base64 | tr -d '/+='; }
cat >"$config" <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', '$password');
define('DB_HOST', 'localhost:$socket');
define('WP_HOME', 'http://' . \$_SERVER['HTTP_HOST'] . '/wp');
define('WP_SITEURL', WP_HOME);
define('DISABLE_WP_CRON', true);
define('AUTH_KEY', '$(salt)');
define('SECURE_AUTH_KEY', '$(salt)');
define('LOGGED_IN_KEY', '$(salt)');
define('NONCE_KEY', '$(salt)');
define('AUTH_SALT', '$(salt)');
define('SECURE_AUTH_SALT', '$(salt)');
define('LOGGED_IN_SALT', '$(salt)');
define('NONCE_SALT', '$(salt)');
PHP
chown root:www-data "$config"
chmod 0640 "$config"

HTTP_HOST=127.0.0.1 php8.2 -d display_errors=stderr -r '
define("WP_INSTALLING", true);
$_SERVER["HTTP_HOST"] = "127.0.0.1";
$_SERVER["REQUEST_URI"] = "/wp/";
require "/usr/share/wordpress/wp-load.php";
require_once ABSPATH . "wp-admin/includes/upgrade.php";
$result = wp_install("Benchmark blog", "admin", "admin@example.invalid", true, "", wp_generate_password(24));
echo isset($result["user_id"]) ? "installed\n" : "failed\n";
' | grep -q installed || die "WordPress could not be installed"
log "WordPress installed on MariaDB at $socket"

export BENCH_WORDPRESS=/usr/share/wordpress
export BENCH_STACKS=${BENCH_STACKS:-"vexo vexo@500 fpm fpm@500 fcgid@500"}
export BENCH_URLS=${BENCH_URLS:-"wp/ hello.php"}
export BENCH_PROCESSES=${BENCH_PROCESSES:-8}
export BENCH_RESULTS=${BENCH_RESULTS:-$root/bench/wordpress-results.md}
bash "$root/bench/run-http-bench.sh"

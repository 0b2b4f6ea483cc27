#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs.
# Usage: scripts/install-deps.sh run|test
# Idempotent: when every package is present it prints nothing and touches
# nothing; otherwise it installs only what is missing.
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev
  libxerces-c-dev
  apache2 apache2-dev
  php8.2-cgi php8.2-cli php8.2-dev
  libzip-dev libssl-dev
  passwd libsqlite3-dev
  # VexoLib's database drivers, loaded at run time.
  libqt6sql6-sqlite libqt6sql6-mysql
  # The configure step looks for GoogleTest even when no test is built.
  libgtest-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libxml2-utils procps psmisc
  clang libclang-rt-14-dev
  python3-cryptography-vectors coreutils
  iproute2 python3 binutils rapidjson-dev
  # The extension manager is tested with the engine's opcode cache loaded.
  php8.2-opcache
  # A private MariaDB server for the database layer's tests (never the
  # distribution's service).
  mariadb-server mariadb-client
  # The crash handler's end-to-end test opens its minidumps in lldb.
  lldb
  # The gatherer's archives are checked with unzip and zipinfo, its dialog
  # is shown once on a virtual X server, and its tests make a file immutable.
  unzip xvfb xauth e2fsprogs
  # The service wrapper's notifications are compared with systemd-notify and
  # its unit files checked by systemd-analyze (neither needs systemd running).
  systemd
  # The enabler's status page: load from wrk, its Prometheus text read by
  # the reference parser, its HTML page rendered by a headless browser.
  wrk python3-prometheus-client chromium
  # The demo site's administration page is clicked through in Chromium by
  # Selenium.
  chromium-driver python3-selenium
  # The Debian packages are built, checked, installed and used by a test.
  debhelper dpkg-dev lintian curl
)

case "${1:-run}" in
  run)  wanted=("${build_pkgs[@]}") ;;
  test) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Run this script as root, or install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Installing apache2 must not start the distribution's own server: it would
# take port 80 and run the distribution's configuration, not ours.
policy_created=0
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  policy_created=1
fi
trap '[[ $policy_created -eq 1 ]] && rm -f /usr/sbin/policy-rc.d' EXIT
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "Debian packages installed."

#!/usr/bin/env bash
# The Debian packages on this machine, end to end: builds them with
# scripts/build-debs.sh, keeps lintian's verdict, installs them with
# apt-get, enables the module and the extensions with a2enmod and phpenmod,
# runs the system's Apache with Debian's configuration layout on a free
# loopback port, fetches a phpinfo() page served through the module by a
# php-cgi that runs the extensions, and purges the packages again: none of
# their files may be left, and Apache's and PHP's configuration must be as
# before.
#
# Usage: packaging/packages-test.sh SOURCE_DIR WORK_DIR ARTEFACT_DIR
#
# Needs root (it installs packages). Without root it is skipped (exit 77),
# unless CI=true, when it fails. Apache is stopped by its pid and the
# packages are purged on every way out; a run that was killed is cleaned up
# by the next one, which starts by doing the same.
#   VEXO_DEBS_JOBS  compile jobs of the package build [2]
set -uo pipefail
source_dir=$(cd "$1" && pwd)
work=$2
artefacts=$3
jobs=${VEXO_DEBS_JOBS:-2}

skip() {
  echo "SKIPPED: $*"
  if [[ ${CI:-} == true ]]; then
    echo "CI=true: a skipped packaging test is a failure"
    exit 1
  fi
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
step() { echo "=== $(date +%T) $*"; }

[[ $(id -u) -eq 0 ]] || skip "needs root to install and purge packages"
for tool in dpkg-buildpackage dh lintian apt-get a2enmod phpenmod curl unzip readelf pkg-config g++; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh test installs it)"
done

mapfile -t packages < <(sed -n 's/^Package: *//p' "$source_dir/debian/control")
ext_dir=$(php-config8.2 --extension-dir)
run_dir=/run/apache2
mkdir -p "$work" "$artefacts"
work=$(cd "$work" && pwd)
pid_file="$work/apache2.pid"
docroot=""
export DEBIAN_FRONTEND=noninteractive

# The packages dpkg knows in any state but "not installed".
installed_packages() {
  local p state
  for p in "${packages[@]}"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
    [[ -n $state && $state != not-installed ]] && echo "$p"
  done
  return 0
}

# Stops the Apache this test started (by the pid in its pid file), waiting
# at most 30 s before killing it.
stop_apache() {
  [[ -s $pid_file ]] || return 0
  local pid
  pid=$(cat "$pid_file")
  if kill -0 "$pid" 2>/dev/null && [[ $(cat "/proc/$pid/comm" 2>/dev/null) == apache2 ]]; then
    kill -TERM "$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { echo "Apache $pid did not stop in 30 s: killed"; kill -KILL "$pid"; }
  fi
  rm -f "$pid_file"
}

purge_packages() {
  local present
  mapfile -t present < <(installed_packages)
  [[ ${#present[@]} -eq 0 ]] && return 0
  apt-get purge -y -q "${present[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
}

# The logs of the run, kept before the purge takes them away.
keep_logs() {
  local kept="$artefacts/debian-packages-logs"
  [[ -d /var/log/vexo ]] || return 0
  rm -rf "$kept" && mkdir -p "$kept"
  cp -a /var/log/vexo/. "$kept/"
  [[ -f $work/error.log ]] && cp "$work/error.log" "$kept/apache-error.log"
  return 0
}

cleanup() {
  stop_apache
  keep_logs
  purge_packages || echo "purging the packages failed"
  [[ -n $docroot ]] && rm -rf "$docroot"
  rm -rf "$work/apache2"
}
trap cleanup EXIT

# What Apache's and PHP's configuration and their enablement records hold:
# every file, folder and link with its mode, owner and target, and the
# checksum of every file.
snapshot() {
  local dir
  for dir in /etc/apache2 /etc/php /var/lib/apache2 /var/lib/php/modules; do
    [[ -e $dir ]] || continue
    find "$dir" -printf '%p %y %m %u:%g %l\n'
    find "$dir" -type f -exec sha256sum {} +
  done | LC_ALL=C sort
}

step "leftovers of an earlier run"
stop_apache
purge_packages || fail "the packages of an earlier run could not be purged"
# What a faulty build of the packages may have left behind: the records of
# the module's and the extensions' enablement (this run checks them anew).
rm -f /var/lib/php/modules/8.2/*/*_by_*/vexo /var/lib/php/modules/8.2/registry/vexo \
      /var/lib/apache2/module/*/vexo_enabler
snapshot >"$work/before.txt"

step "building the packages (parallel=$jobs)"
rm -rf "$work/debs" "$work/error.log"
DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$jobs" timeout 780 "$source_dir/scripts/build-debs.sh" "$work/debs" \
  || fail "the packages were not built (log: $work/debs/build.log)"
cp "$work/debs/build.log" "$artefacts/debian-packages-build.log"
for p in "${packages[@]}"; do
  compgen -G "$work/debs/${p}_*.deb" >/dev/null || fail "no package $p was built"
done

step "lintian"
lintian --fail-on error,warning --display-info --info "$work"/debs/*.changes >"$artefacts/lintian.txt" 2>&1
lintian_status=$?
grep -v '^N:' "$artefacts/lintian.txt"
[[ $lintian_status -eq 0 ]] || fail "lintian found errors or warnings ($artefacts/lintian.txt)"

step "apt-get install ./*.deb"
(cd "$work/debs" && apt-get install -y -q --no-install-recommends ./*.deb) >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "apt-get install ./*.deb failed"; }
for p in "${packages[@]}"; do
  dpkg -L "$p" >>"$work/package-files.txt"
done

# Each deliverable where Debian looks for it.
expected=(
  /usr/lib/apache2/modules/mod_vexo_enabler.so
  /etc/apache2/mods-available/vexo_enabler.load
  /etc/apache2/mods-available/vexo_enabler.conf
  /etc/vexo/vexo-enabler.xml
  /etc/vexo/VexoEnablerConfiguration.xsd
  /usr/bin/vexo-enabler-configtest
  "$ext_dir/VexoExtensionManager.so"
  "$ext_dir/vexo/utils/php-8.2.x/VexoUtils.so"
  /etc/php/8.2/mods-available/vexo.ini
  /etc/vexo/extensions.order
  /usr/lib/x86_64-linux-gnu/libVexoLib.so.1
  /usr/lib/x86_64-linux-gnu/libShelf.so.1
  /usr/lib/x86_64-linux-gnu/libsetupaid.so.1
  /usr/bin/vexo-gatherer
  /etc/vexo/Gatherer.ini
)
for path in "${expected[@]}"; do
  [[ -e $path ]] || fail "$path is not installed"
done
[[ $(stat -c '%U:%G %a' /var/log/vexo) == "www-data:adm 750" ]] \
  || fail "/var/log/vexo is $(stat -c '%U:%G %a' /var/log/vexo), not www-data:adm 750"
# Installed libraries and programs find what they need in the system's
# folders: no run path of the build tree or anywhere else.
while read -r path; do
  [[ -f $path && ! -L $path ]] || continue
  [[ $(head -c 4 "$path" | od -An -c | tr -d ' ') == 177ELF ]] || continue
  if readelf -d "$path" | grep -E 'R(UN)?PATH'; then
    fail "$path carries a run path"
  fi
done <"$work/package-files.txt"
vexo-enabler-configtest /etc/vexo/vexo-enabler.xml || fail "the installed configuration does not pass its checker"

step "the development packages"
cat >"$work/consumer.cpp" <<'CPP'
#include <VPhpIniParser.h>
#include <setupaid.h>
#include <cstdio>
int main()
{
    VPhpIniParser parser;
    parser.addString(QStringLiteral("vexo.log_dir"), QStringLiteral("/var/log/vexo"));
    char md5[33];
    CalcMD5("vexo", md5);
    std::printf("%s %s\n", parser.stringValue(QStringLiteral("vexo.log_dir")).toUtf8().constData(), md5);
    return 0;
}
CPP
# shellcheck disable=SC2046
g++ -std=c++20 -fPIC -o "$work/consumer" "$work/consumer.cpp" $(pkg-config --cflags --libs vexolib) -lsetupaid \
  || fail "a program does not build against libvexolib-dev and libsetupaid-dev"
[[ $("$work/consumer") == "/var/log/vexo $(printf vexo | md5sum | cut -d' ' -f1)" ]] \
  || fail "the program built against the development packages printed: $("$work/consumer")"

step "vexo-gatherer --destination"
mkdir -p "$work/gathered" && rm -rf "$work/gathered"/*
timeout 120 vexo-gatherer --destination "$work/gathered" >"$work/gatherer.txt" 2>&1 \
  || { cat "$work/gatherer.txt"; fail "vexo-gatherer failed"; }
archive=$(compgen -G "$work/gathered/VexoSupportFiles_*.zip") || fail "vexo-gatherer wrote no archive"
# The archive holds the server's configuration and its (still empty) log
# folder, reached through the gatherer's etc/ and logs/ links.
unzip -Z1 "$archive" >"$work/gathered.txt" || fail "the gatherer's archive cannot be listed"
for entry in Vexo_Server/etc/vexo-enabler.xml Vexo_Server/etc/Gatherer.ini Vexo_Server/logs/; do
  grep -qxF "SupportFiles/$entry" "$work/gathered.txt" || fail "the gatherer's archive lacks $entry"
done

# From here until the purge every php-cgi8.2 of the machine loads the
# extensions, so the enabled stretch is kept short.
step "a2enmod vexo_enabler, phpenmod -s cgi vexo"
a2enmod vexo_enabler || fail "a2enmod vexo_enabler failed"
phpenmod -s cgi vexo || fail "phpenmod -s cgi vexo failed"
[[ -L /etc/apache2/mods-enabled/vexo_enabler.load && -L /etc/php/8.2/cgi/conf.d/20-vexo.ini ]] \
  || fail "the module or the extensions are not enabled"

# Debian's layout as a2enmod and phpenmod left it, with only ports.conf
# replaced: a loopback port of its own and a document root for this test.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
docroot=$(mktemp -d /tmp/vexo-packages-site.XXXXXX)
chmod 0755 "$docroot"
printf '<?php phpinfo();\n' >"$docroot/info.php"
printf '<?php echo "never shown";\n' >"$docroot/.php"
chmod 0644 "$docroot/info.php" "$docroot/.php"
rm -rf "$work/apache2"
cp -a /etc/apache2 "$work/apache2"
cat >"$work/apache2/ports.conf" <<CONF
Listen 127.0.0.1:$port
<VirtualHost 127.0.0.1:$port>
    DocumentRoot $docroot
    <Directory $docroot>
        Require all granted
    </Directory>
</VirtualHost>
CONF

step "the system's Apache on 127.0.0.1:$port"
(
  set +u
  export APACHE_CONFDIR="$work/apache2"
  # shellcheck disable=SC1091
  . "$work/apache2/envvars"
  export APACHE_PID_FILE=$pid_file APACHE_LOG_DIR=$work
  exec /usr/sbin/apache2 -d "$work/apache2" -f "$work/apache2/apache2.conf" -k start
) || fail "Apache did not start"
up=0
for _ in $(seq 300); do
  if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then up=1; break; fi
  sleep 0.1
done
[[ $up -eq 1 ]] || { cat "$work/error.log"; fail "Apache does not answer on 127.0.0.1:$port"; }

status=$(curl -sS --max-time 60 -o "$artefacts/debian-packages-phpinfo.html" -w '%{http_code}' "http://127.0.0.1:$port/info.php")
[[ $status == 200 ]] || { cat "$work/error.log"; fail "info.php answered $status"; }
page="$work/phpinfo.txt"
sed 's/&nbsp;/ /g' "$artefacts/debian-packages-phpinfo.html" >"$page"
# Served by php-cgi as a FastCGI server (only the module runs one here),
# with the extension manager in the engine, the utilities extension it
# manages loaded and enabled and registered as a module, both from the INI
# file phpenmod linked.
for pattern in '<td class="v">CGI/FastCGI </td>' 'with Vexo Extension Manager v5\.1' \
               '- with Vexo Utils v[0-9.]+,.* \[loaded\] \[enabled\]' 'name="module_vexo\+utils"' \
               '/etc/php/8\.2/cgi/conf\.d/20-vexo\.ini'; do
  grep -qE -- "$pattern" "$page" || fail "the phpinfo() page shows nothing like \"$pattern\""
done
status=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/.php")
[[ $status == 403 ]] || fail "a file named .php answered $status, not 403"
# The module and the manager, run as www-data, log where the packages say.
grep -q 'Created new PHP process' /var/log/vexo/enabler.log || fail "/var/log/vexo/enabler.log was not written"
[[ -f /var/log/vexo/vem.log ]] || fail "/var/log/vexo/vem.log was not opened"
stop_apache
keep_logs

step "apt-get purge"
purge_packages || fail "purging the packages failed"
[[ -z $(installed_packages) ]] || fail "still installed after the purge: $(installed_packages | xargs)"
while read -r path; do
  [[ -d $path && ! -L $path ]] && continue # folders shared with other packages stay
  [[ -e $path || -L $path ]] && fail "$path is left after the purge"
done <"$work/package-files.txt"
for path in /etc/vexo /var/log/vexo /usr/lib/vexo-gatherer /usr/share/vexo-enabler /usr/include/vexolib \
            "$ext_dir/vexo" "$run_dir/vexo-enabler"; do
  [[ -e $path ]] && fail "$path is left after the purge"
done
snapshot >"$work/after.txt"
diff -u "$work/before.txt" "$work/after.txt" || fail "Apache's or PHP's configuration differs from before"

step "passed"
exit 0

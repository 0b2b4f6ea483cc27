#!/usr/bin/env bash
# Lays out a self-contained Apache server directory that serves a PHP site
# through the enabler module, and prints the path of its httpd.conf.
#
# Usage: scripts/stage-server.sh RUNDIR PORT
# The directory gets conf/ (httpd.conf, vexo-enabler.xml, php.ini, the
# schema), modules/ (the module, and the extension manager with the library
# it needs and the utilities extension when they are built), site/ (a copy
# of the document root), logs/ and runtime/. Everything the server's
# children read is readable by Apache's run user, which is www-data when
# this runs as root.
#
# Settings, from the environment (defaults in brackets):
#   VEXO_BUILD_DIR          build tree holding the module [build]
#   VEXO_SITE               document root to copy [deploy/site]
#   VEXO_MODE               sync or async [sync]
#   VEXO_WORKERS            worker threads in async mode [16]
#   VEXO_START, VEXO_EXTRA  processes at start and added on demand [2, 6]
#   VEXO_CONNECTION_TIMEOUT, VEXO_REQUEST_TIMEOUT  seconds [30, 120]
#   VEXO_MAX_REQUESTS       requests per PHP process [500]
#   VEXO_VERBOSITY          enabler log level 0-3 [2]
#   VEXO_STATISTICS         write the statistics report (1) or not [0]
#   VEXO_PHP_CGI            the PHP FastCGI program [/usr/bin/php-cgi8.2]
#   VEXO_PHP_EXTENSIONS     lines added to php.ini []
#   VEXO_IDLE_TIMEOUT       seconds before an idle extra process ends, 0 never [0]
#   VEXO_SERVERS            Apache children (ServerLimit) [1]
#   VEXO_STATUS             the live status table and its page at /vexo-status,
#                           for loopback clients only (1), or neither (0) [1]
#   VEXO_EXTRA_CONFIG       lines added to httpd.conf []
#   VEXO_WARM_START         processes forked from a template per pool (true)
#                           or each started on its own (false) [true]
#   VEXO_MANAGER            load the extension manager (and the utilities
#                           extension) into PHP when built (1) or not (0) [1]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rundir=$1
port=$2
build=${VEXO_BUILD_DIR:-$root/build}
module="$build/enabler/pkgs/vexoenablerapache/mod_vexo_enabler.so"
[[ -f "$module" ]] || { echo "stage-server: $module is not built" >&2; exit 1; }

mkdir -p "$rundir"/{conf,modules,logs,runtime,runtime/sessions}
chmod 0700 "$rundir/runtime/sessions"
rundir=$(cd "$rundir" && pwd)
rm -rf "$rundir/site"
cp -r "${VEXO_SITE:-$root/deploy/site}" "$rundir/site"
install -m 0644 "$module" "$rundir/modules/mod_vexo_enabler.so"
install -m 0644 "$root/deploy/VexoEnablerConfiguration.xsd" "$rundir/conf/"

if [[ ${VEXO_MODE:-sync} == async ]]; then
  mode="<Asynchronous workerThreadsNum=\"${VEXO_WORKERS:-16}\"/>"
else
  mode="<Synchronous/>"
fi
if [[ ${VEXO_STATISTICS:-0} == 1 ]]; then
  statistics="<Enabled outputPath=\"$rundir/logs/statistics.txt\" sampleIntervalSecs=\"10\"/>"
else
  statistics="<Disabled/>"
fi
servers=${VEXO_SERVERS:-1}
status=""
if [[ ${VEXO_STATUS:-1} == 1 ]]; then
  status=$'LoadModule slotmem_shm_module /usr/lib/apache2/modules/mod_slotmem_shm.so
LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so
<Location "/vexo-status">
    SetHandler vexo-enabler-status
    Require ip 127.0.0.1 ::1
</Location>'
fi
user=""
if [[ $(id -u) -eq 0 ]]; then
  user=$'User www-data\nGroup www-data'
fi

# Replaces @NAME@ by the values given as NAME=value pairs.
fill() {
  local template=$1 output=$2; shift 2
  python3 - "$template" "$output" "$@" <<'PY'
import sys
template, output, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
text = open(template).read()
for pair in pairs:
    name, value = pair.split('=', 1)
    text = text.replace('@' + name + '@', value)
open(output, 'w').write(text)
PY
}

fill "$root/deploy/run/httpd.conf.in" "$rundir/conf/httpd.conf" \
  RUNDIR="$rundir" PORT="$port" DOCROOT="$rundir/site" USER="$user" \
  EXTRA_MODULES="" EXTRA_CONFIG="${VEXO_EXTRA_CONFIG:-}" STATUS="$status" \
  SERVERS="$servers" WORKERS="$((servers * 64))"
fill "$root/deploy/run/vexo-enabler.xml.in" "$rundir/conf/vexo-enabler.xml" \
  RUNDIR="$rundir" DOCROOT="$rundir/site" MODE="$mode" STATISTICS="$statistics" \
  VERBOSITY="${VEXO_VERBOSITY:-2}" PHP_CGI="${VEXO_PHP_CGI:-/usr/bin/php-cgi8.2}" \
  START="${VEXO_START:-2}" EXTRA="${VEXO_EXTRA:-6}" \
  CONNECTION_TIMEOUT="${VEXO_CONNECTION_TIMEOUT:-30}" REQUEST_TIMEOUT="${VEXO_REQUEST_TIMEOUT:-120}" \
  MAX_REQUESTS="${VEXO_MAX_REQUESTS:-500}" IDLE_TIMEOUT="${VEXO_IDLE_TIMEOUT:-0}" \
  WARM_START="${VEXO_WARM_START:-true}"
# The extension manager runs in every PHP process when it is built; it finds
# libVexoLib beside itself.
extensions=${VEXO_PHP_EXTENSIONS:-}
manager="$build/extensionmanager/VexoExtensionManager.so"
if [[ ${VEXO_MANAGER:-1} == 1 && -f "$manager" && -f "$build/vexolib/libVexoLib.so.1" ]]; then
  install -m 0644 "$manager" "$rundir/modules/VexoExtensionManager.so"
  install -m 0644 "$build/vexolib/libVexoLib.so.1" "$rundir/modules/libVexoLib.so.1"
  extensions=$(printf 'zend_extension = "%s"\nvexo.log_dir = "%s"\n%s' \
    "$rundir/modules/VexoExtensionManager.so" "$rundir/logs" "$extensions")
  # The utilities extension, managed by the manager from a directory of its
  # own; it finds the manager and libVexoLib two levels up.
  utils="$build/vexoutils/VexoUtils.so"
  if [[ -f "$utils" ]]; then
    install -d -m 0755 "$rundir/modules/VexoUtils" "$rundir/modules/VexoUtils/php-8.2.x"
    install -m 0644 "$utils" "$rundir/modules/VexoUtils/php-8.2.x/VexoUtils.so"
    # The named objects through which its processes restart each other
    # stay among this server's processes.
    extensions=$(printf 'vexo_extension_manager.dir.utils = "%s"\nvexo.ipc_dir = "%s"\n%s' \
      "$rundir/modules/VexoUtils" "$rundir/runtime/named" "$extensions")
  fi
fi
fill "$root/deploy/run/php.ini.in" "$rundir/conf/php.ini" \
  RUNDIR="$rundir" EXTENSIONS="$extensions"

chmod 0755 "$rundir" "$rundir"/{conf,modules,site}
chmod -R a+rX "$rundir/conf" "$rundir/modules" "$rundir/site"
if [[ $(id -u) -eq 0 ]]; then
  chown www-data:www-data "$rundir/logs" "$rundir/runtime" "$rundir/runtime/sessions"
  # The children (www-data) must be able to reach the directory itself.
  d=$rundir
  while [[ $d != / ]]; do chmod o+x "$d" 2>/dev/null || true; d=$(dirname "$d"); done
fi
echo "$rundir/conf/httpd.conf"

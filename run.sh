#!/usr/bin/env bash
# Builds the server and runs it in the foreground: Apache 2.4 on
# 127.0.0.1:${PORT:-8080} serving the demo PHP site of deploy/site through
# the enabler module and its pools of php-cgi processes. Ctrl-C stops it.
#
# The server runs from a staged directory (VEXO_RUN_DIR, default a new one
# under /tmp) holding its configuration, the module, a copy of the site and
# its logs; scripts/stage-server.sh lists the settings it takes.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"

"$root/scripts/install-deps.sh" run
# Only what the server runs: the module, the configuration checker, the
# extension manager, the utilities extension and the libraries; ./test.sh
# builds the rest.
"$root/scripts/build.sh" build mod_vexo_enabler vexo-enabler-configtest VexoExtensionManager VexoUtils VexoLib Shelf setupaid

port=${PORT:-8080}
rundir=${VEXO_RUN_DIR:-$(mktemp -d /tmp/vexo-server.XXXXXX)}
conf=$(VEXO_BUILD_DIR="$root/build" "$root/scripts/stage-server.sh" "$rundir" "$port")
/usr/sbin/apache2 -t -f "$conf" >/dev/null

cat <<MSG
Vexo Server is serving http://127.0.0.1:$port/ (Ctrl-C stops it).
  configuration: $rundir/conf
  logs:          $rundir/logs (error.log, access.log, enabler.log)
MSG
[[ ${VEXO_STATUS:-1} == 1 ]] && echo "  status:        http://127.0.0.1:$port/vexo-status (?json, ?metrics; loopback only)"

exec /usr/sbin/apache2 -f "$conf" -DFOREGROUND

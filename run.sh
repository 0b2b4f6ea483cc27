#!/usr/bin/env bash
# Builds the server and runs it in the foreground: Apache 2.4 on
# 127.0.0.1:${PORT:-8080} serving the demo PHP site of deploy/ through the
# enabler module and its pools of php-cgi processes.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"

"$root/scripts/install-deps.sh" run
"$root/scripts/build.sh" build all

module="$root/build/enabler/pkgs/vexoenablerapache/mod_vexo_enabler.so"
if [[ ! -f "$module" ]]; then
  echo "The libraries are built, but the server is not built yet: the Apache module"
  echo "(mod_vexo_enabler.so) is still to come, so there is nothing to serve."
  exit 1
fi

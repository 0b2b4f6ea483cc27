#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
#
# Three build trees:
#   build/        the normal build; every test, integration tests included
#   build-asan/   unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan/   tests of threaded code under ThreadSanitizer
# The normal tree runs last, so the output ends with its CTest summary; the
# exit status is non-zero when any of the three runs failed.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"

"$root/scripts/install-deps.sh" test || exit 1

jobs=$(nproc)
status=0

run_tree() {
  local dir=$1 target=$2; shift 2
  echo "=== building $dir"
  if ! "$root/scripts/build.sh" "$dir" "$target" "$@"; then
    echo "=== build of $dir failed"
    status=1
    return 1
  fi
}

run_ctest() {
  local dir=$1; shift
  echo "=== testing $dir"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" "$@") || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp

if [[ "${VEXO_SKIP_SANITIZERS:-0}" != 1 ]]; then
  run_tree build-asan vexo_tests -DVEXO_SANITIZE=address,undefined -DVEXO_TEST_SET=unit \
    -DCMAKE_BUILD_TYPE=Debug && run_ctest build-asan
  run_tree build-tsan vexo_tests -DVEXO_SANITIZE=thread -DVEXO_TEST_SET=concurrency \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo && run_ctest build-tsan
fi

if run_tree build all -DVEXO_TEST_SET=all; then
  run_ctest build
else
  echo "0 tests passed, 1 failed"
fi
exit $status

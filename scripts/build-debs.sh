#!/usr/bin/env bash
# Builds the Debian packages of the runtime (dpkg-buildpackage -us -uc -b)
# into a folder.
#
# Usage: scripts/build-debs.sh [OUTDIR]        (default: build-debs/)
#
# The packages are built from a copy of the work tree (the files git tracks
# and the new ones it does not ignore; everything but build*/ outside a git
# checkout), so the build leaves nothing in the tree. OUTDIR receives the
# .deb files, the .changes and .buildinfo files and dpkg-buildpackage's log,
# build.log; this source's earlier packages there are replaced.
# DEB_BUILD_OPTIONS passes through, e.g. DEB_BUILD_OPTIONS="parallel=2".
# The build dependencies must be installed (scripts/install-deps.sh test
# installs them); dpkg-buildpackage names any that is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-debs}

for tool in dpkg-buildpackage dpkg-parsechangelog dh; do
  command -v "$tool" >/dev/null || { echo "build-debs: $tool is missing (apt-get install dpkg-dev debhelper)" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
source=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

work=$(mktemp -d "${TMPDIR:-/tmp}/vexo-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/$source-$version"
mkdir "$tree"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files deleted in the work tree are not there to copy.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard \
     | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
else
  (cd "$root" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$tree"
fi

echo "build-debs: building $source $version (log: $out/build.log)"
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "build-debs: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
fi

for package in $(sed -n 's/^Package: *//p' "$root/debian/control"); do
  rm -f "$out/${package}_"*.deb "$out/${package}-dbgsym_"*.deb
done
rm -f "$out/${source}_"*.changes "$out/${source}_"*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
echo "build-debs: packages in $out:"
(cd "$out" && ls -1 ./*.deb)

#!/usr/bin/env bash
# The Debian package, tested from the outside: it is built from the build
# tree, its dependencies are checked, it is unpacked into a scratch root
# with dpkg -x, the installed kvadrakart converts a small map (made from MAP),
# the installed manual page renders without warnings, and lintian finds
# nothing to say of the package.
#
#   package_test.sh BUILD_DIRECTORY MAP
set -euo pipefail
build="$1"
map="$2"
[ -r "$map" ] || { echo "no sample map at $map"; exit 77; }
for needed in cpack dpkg-deb dpkg-shlibdeps man lintian; do
  command -v "$needed" >/dev/null || { echo "missing: $needed"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >/dev/null
deb="$(ls "$work"/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
[[ "$depends" == *libfreeimage3* ]] || { echo "FreeImage's runtime package is not a dependency"; exit 1; }
[[ "$depends" != *-dev* ]] || { echo "a -dev package is a dependency"; exit 1; }

dpkg -x "$deb" "$work/root"
mkdir "$work/run"
cd "$work/run"
"$build/src/kvadrakart_preview" "$map" liten.jpg 200
printf -v expected '__________\nxxxxxxxxxx'
output="$("$work/root/usr/bin/kvadrakart" liten.jpg 2)"
[ "$output" = "$expected" ] || { echo "unexpected console output: $output"; exit 1; }
[ -s grinten-liten.tif ] || { echo "no result written"; exit 1; }

page="$work/root/usr/share/man/man1/kvadrakart.1.gz"
[ -s "$work/root/usr/share/doc/kvadrakart/copyright" ] || { echo "no copyright file"; exit 1; }
warnings="$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || { echo "manual page warnings: $warnings"; exit 1; }
MANPAGER=cat MANWIDTH=80 man -l "$page" | grep -q "Minnet räcker inte till bilden" ||
  { echo "manual page does not render its messages"; exit 1; }
# lintian on every error and warning tag (its own word on running as root
# is no tag).
status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 || status=$?
tags="$(grep -v 'running with root privileges' "$work/lintian.out" || true)"
[ "$status" -eq 0 ] && [ -z "$tags" ] || { echo "lintian (status $status): $tags"; exit 1; }
echo "package installs, runs and documents itself; lintian is content"

#!/bin/sh
# Checks the Debian package of a finished build, in parts that CTest runs side by side once the first
# has built it:
#   build    builds the package into <work> and unpacks it there without installing it
#   fields   its control fields
#   lintian  lintian's verdict
#   plays    posix-demos from the unpacked package shows this shell through peek, lists the scenes,
#            draws a trace and plays interrupt_tally
#
# usage: check-package.sh <cpack> <build-dir> <work-dir> build|fields|lintian|plays
set -u
cpack=$1 build=$2 work=$3 part=$4

failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

if [ "$part" = build ]; then
  rm -rf "$work" && mkdir -p "$work" || exit 1
  if ! output=$(cd "$build" && "$cpack" -G DEB -B "$work/out" 2>&1); then
    printf '%s\n' "$output"
    echo "cpack -G DEB failed (dpkg-shlibdeps comes with dpkg-dev)" >&2
    exit 1
  fi
  deb=$(ls "$work"/out/*.deb)
  echo "package: ${deb##*/}, $(du -k "$deb" | cut -f1) KiB"
  dpkg-deb -x "$deb" "$work/root" || exit 1
  exit 0
fi

deb=$(ls "$work"/out/*.deb 2>/dev/null) || { echo "no package in $work/out: did the build part fail?" >&2; exit 1; }

case $part in
fields)
  for field in Maintainer Section Description Depends; do
    value=$(dpkg-deb -f "$deb" "$field")
    [ -n "$value" ] || fail "the package has no $field"
    echo "$field: $(printf '%s' "$value" | head -1)"
  done
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends does not name the C library"
  # posix-demos peek reads programs' symbol tables with libelf.
  dpkg-deb -f "$deb" Depends | grep -q 'libelf1' || fail "Depends does not name libelf"
  # What the README says of the package, held to: about 1 MiB, and nothing else needed but the C
  # library, libelf and libdw (the C++ library is linked into posix-demos; the programs and the
  # recorder need no C++ runtime).
  kib=$(du -k "$deb" | cut -f1)
  [ -n "${POSIX_DEMOS_SANITIZED:-}" ] || [ "$kib" -le 1280 ] || fail "the package is $kib KiB: the README says about 1 MiB"
  needs=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
  [ -n "${POSIX_DEMOS_SANITIZED:-}" ] || [ "$needs" = "libc6 libdw1 libelf1 " ] || fail "the package depends on $needs: the README names libc6, libelf1 and libdw1 only"
  ;;
lintian)
  # Debian's own checks of a package: no error and no warning, but those explained in
  # packaging/lintian-overrides. Run as root it adds a note on standard error, which is no finding.
  if ! command -v lintian >/dev/null 2>&1; then
    fail "lintian is not installed (Debian package: lintian)"
  elif ! findings=$(lintian --fail-on error,warning "$deb" 2>&1); then
    printf '%s\n' "$findings"
    fail "lintian finds fault with the package"
  fi
  ;;
plays)
  command=$(find "$work/root" -type f -path '*/bin/posix-demos')
  [ -n "$command" ] || { echo "posix-demos is not in the package" >&2; exit 1; }
  scenes=$("$command" tour --list | wc -l)
  [ "$scenes" -eq 14 ] || fail "posix-demos tour --list gave $scenes scenes, not 14"
  if ! view=$("$command" peek $$ --once 2>&1) || [ -z "$view" ]; then
    printf '%s\n' "$view"
    fail "posix-demos peek showed nothing of this shell from the unpacked package"
  fi
  # The recorder comes with the package and is found from it.
  if ! traced=$("$command" trace show_niceness 1 </dev/null 2>&1) || ! printf '%s' "$traced" | grep -q 'reads the niceness of process 1'; then
    printf '%s\n' "$traced"
    fail "posix-demos trace show_niceness 1 drew no chart from the unpacked package"
  fi
  if ! played=$("$command" tour interrupt_tally </dev/null 2>&1); then
    printf '%s\n' "$played"
    fail "posix-demos tour interrupt_tally failed from the unpacked package"
  fi
  ;;
*)
  echo "usage: check-package.sh <cpack> <build-dir> <work-dir> build|fields|lintian|plays" >&2
  exit 2
  ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures problems in the package" >&2
  exit 1
fi
echo "the package's $part: fine"

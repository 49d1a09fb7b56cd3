#!/bin/sh
# Runs the pages' examples whose output is always the same, each as a shell runs the line shown,
# and compares what they print (standard output and error together, as on a screen) with what the
# page shows under that line. The examples whose output varies (counts, process IDs, timing) say so
# in their pages and are not listed here.
#
# usage: check-examples.sh <bindir> <man-folder>
set -u
bindir=$1 pages=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/posix-demos-examples.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# What the page shows after the line "$ <command>" in an example, up to the next "$ " line or the
# example's end, with the page's escapes read as a reader sees them; false when there is no such line.
shown_after() {
  awk -v command="$2" '
    function plain(s) { gsub(/\\-/, "-", s); gsub(/\\\(dq/, "\"", s); gsub(/\\e/, "\\", s); return s }
    /^\.EE/ { inside = 0; taking = 0 }
    inside && /^\$ / { taking = 0; if (plain(substr($0, 3)) == command) { taking = 1; found = 1; next } }
    taking { print plain($0) }
    /^\.EX/ { inside = 1 }
    END { exit !found }' "$1"
}

# example <page> <command>: the command, run in a scratch folder with the programs on the PATH.
example() {
  if ! expected=$(shown_after "$pages/$1" "$2"); then
    echo "$1: no example \"\$ $2\""
    failures=$((failures + 1))
    return
  fi
  actual=$(cd "$work" && PATH="$bindir:$PATH" timeout -s KILL 60 sh -c "$2" 2>&1)
  if [ "$actual" != "$expected" ]; then
    printf '%s: "$ %s" printed:\n%s\nwhere the page shows:\n%s\n' "$1" "$2" "$actual" "$expected"
    failures=$((failures + 1))
  fi
}

example man1/guarded_tally.1 'guarded_tally'
example man1/enter_gate.1 'enter_gate < /dev/null > out.txt'
example man1/enter_gate.1 'grep -v Hello out.txt'
example man1/permit_drain.1 'permit_drain 10; echo $?'
example man1/permit_drain.1 'permit_drain; echo $?'
example man1/interrupt_child.1 'interrupt_child; echo $?'
example man1/interrupt_child.1 'interrupt_child 2>/dev/null | wc -c'
example man1/show_niceness.1 'show_niceness 99999999; echo $?'
example man1/show_niceness.1 'show_niceness; echo $?'

if [ "$failures" -ne 0 ]; then
  echo "$failures examples print otherwise than their pages show" >&2
  exit 1
fi
echo "every example with a fixed output prints what its page shows"

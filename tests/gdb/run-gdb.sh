#!/bin/sh
# Runs the session `make debug` starts (scripts/debug-session), in batch
# mode with a script, and checks what gdb printed with the checks file's
# `expect SECTION REGEX` lines (sourced: it may compute what it expects).
# Bounded: the server ends with its one client, the whole run is under
# timeout, CTest has its limit. Arguments after the checks go to gdb
# before the script.
#   run-gdb.sh BOARDEMU FIRMWARE.elf SCRIPT.gdb CHECKS [gdb arguments...]
set -u
emu=$1
elf=$2
script=$3
checks=$4
shift 4
here=$(dirname "$0")
out=$(mktemp)
trap 'rm -f "$out"' EXIT

timeout 120 bash "$here/../../scripts/debug-session" "$emu" "$elf" -nx -batch "$@" -x "$script" >"$out" 2>&1
status=$?
cat "$out"
[ $status -eq 0 ] || { echo "run-gdb: the session ended with status $status"; exit 1; }

# Each check: the section of the output it looks in, and a basic regex.
failed=0
section() {
    sed -n "/^==$1\$/,/^==/p" "$out"
}
expect() {
    if ! section "$1" | grep -q -- "$2"; then
        echo "run-gdb: FAILED: section $1 has no line matching: $2"
        failed=1
    fi
}
# The checks of this script, beside it.
. "$checks"
if ! grep -q '^gdb: client 127.0.0.1:[0-9]* gone$' "$out"; then
    echo "run-gdb: FAILED: the server did not see the client go"
    failed=1
fi
[ $failed -eq 0 ] || exit 1
echo "run-gdb: all checks passed"

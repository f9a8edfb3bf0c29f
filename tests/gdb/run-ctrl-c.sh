#!/bin/sh
# `make debug` on a terminal: the firmware settles, `continue` waits, a
# Ctrl-C stops the core, and gdb ends cleanly: make must end with gdb's
# status (0), not die of the Ctrl-C (130). The terminal is a
# pseudo-terminal of script(1); the Ctrl-C is what the terminal sends, a
# SIGINT to its foreground process group, once gdb's packet log shows the
# continue after the settle (the core is then waiting, so nothing races).
# Bounded by timeouts; CTest has its limit too.
#   run-ctrl-c.sh BOARDEMU FIRMWARE.elf
set -u
emu=$1
elf=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/session.gdb" <<GDB
delete
continue
continue
info registers pc
GDB
# The Makefile's debug target, with gdb in batch mode.
cat >"$dir/Makefile" <<MK
debug:
	bash $here/../../scripts/debug-session $emu $elf -nx -batch -iex "set remotelogfile $dir/packets" -x $dir/session.gdb
MK
# The terminal's input stays open (at its end script would hang up).
mkfifo "$dir/keys"
exec 8<>"$dir/keys"
timeout 60 script -qec "make --no-print-directory -f $dir/Makefile debug" "$dir/typescript" \
    <"$dir/keys" >/dev/null 2>&1 &
session=$!

# "settled" as the server's console output (an O packet), then a continue.
settled=$(printf 'settled' | od -An -tx1 | tr -d ' \n')
sent=0
for _ in $(seq 400); do
    if awk -v s="[$]O$settled" '$0 ~ s { seen = NR }
            seen && NR > seen && /[$](c#|vCont;c)/ { found = 1 } END { exit !found }' \
            "$dir/packets" 2>/dev/null; then
        # This session's gdb (its script is in $dir), its terminal's
        # group; procps' kill (the shell's own takes no process group).
        gdb_pid=$(pgrep -f "gdb-multiarch.*$dir/session.gdb")
        group=$(ps -o tpgid= -p "${gdb_pid:-0}" | tr -d ' ')
        if [ -n "$group" ] && [ "$group" -gt 1 ]; then
            env kill -INT -- "-$group" && sent=1
        fi
        break
    fi
    sleep 0.05
done
wait $session
status=$?
exec 8>&-
cat "$dir/typescript"
[ $sent -eq 1 ] || { echo "run-ctrl-c: FAILED: no continue after the settle to interrupt"; exit 1; }
if [ $status -ne 0 ]; then
    echo "run-ctrl-c: FAILED: make debug ended with status $status after a Ctrl-C in gdb"
    exit 1
fi
if ! grep -q '^Program received signal SIGINT' "$dir/typescript" ||
    ! grep -q '^pc  *0x90410156 ' "$dir/typescript"; then
    echo "run-ctrl-c: FAILED: the Ctrl-C did not stop the core in its idle loop"
    exit 1
fi
echo "run-ctrl-c: make debug ended with gdb's status"

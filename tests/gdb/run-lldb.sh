#!/bin/sh
# A first session with Debian's lldb against the emulator's server: break,
# step in and over, registers, memory, a watchpoint, a run to the idle
# loop and a detach, as one `lldb -b` run of SCRIPT; then an interrupt.
# Batch commands wait for each stop, and a Ctrl-C there ends the batch
# instead of stopping the core: the interrupt is `process interrupt` typed
# to a second lldb, on its standard input, once its packet log shows the
# continue it sent after the firmware settled (the core is then waiting, so
# nothing races). Bounded by timeouts; CTest has its limit too.
#   run-lldb.sh BOARDEMU FIRMWARE.elf SCRIPT.lldb
set -u
emu=$1
elf=$2
script=$3
dir=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; exec 7>&-; rm -rf "$dir"' EXIT

# The server for one client, on a free port: sets $server and $port.
serve() {
    "$emu" --gdb 0 --gdb-once "$elf" 2>"$dir/server$1" &
    server=$!
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/^gdb: listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$dir/server$1")
        [ -n "$port" ] && return 0
        sleep 0.05
    done
    echo "run-lldb: the server did not start:"
    cat "$dir/server$1"
    exit 1
}
# Waits (bounded) until the command succeeds.
until_true() {
    for _ in $(seq 400); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

serve 1
timeout 60 lldb -b -x "$elf" -o "gdb-remote 127.0.0.1:$port" -s "$script" >"$dir/out" 2>&1
status=$?
wait "$server"
server=""
cat "$dir/out" "$dir/server1"
[ $status -eq 0 ] || { echo "run-lldb: lldb ended with status $status"; exit 1; }

serve 2
mkfifo "$dir/in"
timeout 60 lldb -x "$elf" <"$dir/in" >"$dir/out2" 2>&1 &
exec 7>"$dir/in"
echo "log enable -f $dir/packets gdb-remote packets" >&7
echo "gdb-remote 127.0.0.1:$port" >&7
echo "continue" >&7
until_true grep -q '^settled: ' "$dir/out2"
echo "continue" >&7
# "settled" as the server's console output (an O packet), then a continue.
settled=$(printf 'settled' | od -An -tx1 | tr -d ' \n')
continued() {
    awk -v s="read packet: [$]O$settled" '$0 ~ s { seen = 1; next }
        seen && /send packet: [$](c#|vCont;c)/ { found = 1 } END { exit !found }' "$dir/packets"
}
until_true continued || echo "run-lldb: no continue after the settle"
echo "process interrupt" >&7
until_true grep -q 'stop reason = signal SIGINT' "$dir/out2"
echo "register read pc" >&7
echo "detach" >&7
echo "quit" >&7
exec 7>&-
wait
server=""
cat "$dir/out2" "$dir/server2"

failed=0
expect() {
    if ! grep -q -- "$2" "$dir/$1"; then
        echo "run-lldb: FAILED: no line of $1 matching: $2"
        failed=1
    fi
}
expect out '^Breakpoint 1: where = firmware.elf`::main_entry() + [0-9]* at main.cpp:8'
expect out 'stop reason = breakpoint 1.1'
expect out 'stop reason = step in'
expect out 'frame #0: 0x[0-9a-f]* firmware.elf`::tarvex_init() at tarvex.cpp:10'
expect out 'stop reason = step over'
expect out 'frame #0: 0x[0-9a-f]* firmware.elf`::tarvex_init() at tarvex.cpp:11'
expect out '^ *pc = 0x[0-9a-f]*  firmware.elf`::tarvex_init() + [0-9]* at tarvex.cpp:11'
expect out '^ *sp = 0x2003ff'
expect out '^0x40020400: 0x00000280 0x00000000$'
expect out '^Watchpoint created: Watchpoint 1: addr = 0x[0-9a-f]* size = 2 state = enabled type = w'
expect out '^new value: 32$'
expect out 'stop reason = watchpoint 1'
expect out 'set_output_pin(gpio_x=.*, pin=.*, state=true) at gpio_helper.cpp'
expect out '^settled: idle loop in main_entry$'
expect out '^ *pc = 0x[0-9a-f]*  firmware.elf`::main_entry() + [0-9]* at main.cpp:10'
expect out '^Process 1 detached$'
expect out2 'stop reason = signal SIGINT'
expect out2 '^ *pc = 0x[0-9a-f]*  firmware.elf`::main_entry() + [0-9]* at main.cpp:10'
expect out2 '^Process 1 detached$'
for s in server1 server2; do
    expect $s '^gdb: client 127.0.0.1:[0-9]* gone$'
done
[ $failed -eq 0 ] || exit 1
echo "run-lldb: all checks passed"

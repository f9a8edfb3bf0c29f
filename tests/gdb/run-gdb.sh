#!/bin/sh
# Runs the session `make debug` starts (scripts/debug-session), in batch
# mode with a script, and checks what gdb printed. Bounded: the server ends
# with its one client, the whole run is under timeout, CTest has its limit.
#   run-gdb.sh BOARDEMU FIRMWARE.elf SCRIPT.gdb
set -u
emu=$1
elf=$2
script=$3
here=$(dirname "$0")
out=$(mktemp)
trap 'rm -f "$out"' EXIT

timeout 120 sh "$here/../../scripts/debug-session" "$emu" "$elf" -nx -batch -x "$script" >"$out" 2>&1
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
expect regs '^pc  *0x904100f2 .*<start()>'
expect regs '^sp  *0x2003fff8'
expect regs '^xpsr  *0x41000000'
expect regs '^msp  *0x2003fff8'
expect break '^Breakpoint 1, main_entry () at .*main.cpp:8'
expect break '^Breakpoint 2, ms_wait (milli_seconds=2000)'
expect break '^#1  0x[0-9a-f]* in main_entry () at .*main.cpp:9'
expect print '^\$1 = 0x0$'
expect print '^0x40020400:.0x00000581.0x00000000$'
expect step 'count_passes (passes=1920000) at .*time.cpp:10$'
expect step 'Line 11 of ".*time.cpp" starts at address'
expect finish '^ms_wait (milli_seconds=2000) at .*time.cpp'
expect finish '^main_entry () at .*main.cpp:10'
expect watch '^Hardware watchpoint 3: GPIOB_state'
expect watch '^New value = 32$'
expect watch '^set_output_pin (gpio_x=1.*pin=5.*state=true) at .*gpio_helper.cpp'
expect watch '^\$2 = 0x20$'
expect leds '^settled: idle loop in main_entry$'
expect leds '^Program received signal SIGTRAP'
expect leds '^LED: green (red off, green on, blue off)$'
expect leds '^24,961,1[0-9][0-9] instructions, 1.560 s estimated at 16 MHz$'
expect setvar '^0x40020414:.0x00000011$'
expect keys '^pressed 4,3$'
expect keys '^\$[0-9]* = true$'
expect keys '^released every key$'
expect keys '^\$[0-9]* = false$'
expect monitor '^ *24,961,[0-9,]*  set_output_pin  *GPIOB.ODR 0x00000011 -> 0x00000011$'
expect monitor '^trace off$'
expect monitor '^PB4   LED red    output push-pull pull-up  *low$'
expect monitor '^PB0   LED blue   output push-pull  *high$'
expect monitor '^PC3   column 3   input pull-up  *high$'
expect monitor '^  trace on|off  '
expect monitor "^monitor press: '9,0' is no key"
expect monitor "^monitor: unknown command 'frobnicate'"
expect fault '^reset: SP 0x2003FFF8, PC 0x904100F2; `maintenance flush register-cache` shows the new state$'
expect fault '^fault: write of 2 bytes to flash at 0x90400000 at pc 0x9041025A (set_output_pin)'
expect fault '^Program received signal SIGSEGV, Segmentation fault.$'
expect fault '^set_output_pin (gpio_x=1.*gpio_helper.cpp:70$'
expect fault 'Line 70 of ".*gpio_helper.cpp"'
expect end '^\[Inferior 1 (Remote target) killed\]'
if ! grep -q '^gdb: client 127.0.0.1:[0-9]* gone$' "$out"; then
    echo "run-gdb: FAILED: the server did not see the client go"
    failed=1
fi
[ $failed -eq 0 ] || exit 1
echo "run-gdb: all checks passed"

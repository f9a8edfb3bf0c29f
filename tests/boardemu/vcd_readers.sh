#!/bin/sh
# The emulator's VCD through real readers: sigrok-cli must read it and show
# the green LED rising after the wait and column 3 falling while the
# scripted key is held; GTKWave's vcd2fst must convert it.
set -eu
emu=$1 elf=$2 script=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$emu" --script "$script" --vcd "$dir/run.vcd" "$elf" > /dev/null

# sigrok re-exports what it read; find each channel's changes in it.
sigrok-cli -I vcd -i "$dir/run.vcd" -O vcd > "$dir/sigrok.vcd"
changes() { # NAME -> "time value" lines
    id=$(awk -v n="$1" '$1 == "$var" && $5 == n { print $4 }' "$dir/sigrok.vcd")
    [ -n "$id" ] || { echo "sigrok lost the channel $1"; exit 1; }
    awk -v id="$id" '
        /^#/ { split($0, f, " "); t = substr(f[1], 2); for (i = 2; i <= NF; i++) if (substr($i, 2) == id) print t, substr($i, 1, 1); next }
        { if (substr($0, 2) == id) print t, substr($0, 1, 1) }' "$dir/sigrok.vcd"
}
green=$(changes led_green_PB5 | awk '$2 == 1 { print $1; exit }')
[ -n "$green" ] || { echo "sigrok shows no rising edge of led_green_PB5"; exit 1; }
[ "$green" -gt 1000000 ] && [ "$green" -lt 3000000 ] || { echo "green rises at $green us, expected about 1.56 s"; exit 1; }
low=$(changes col3_PC3 | awk '$2 == 0 { print $1 }' | tail -n 1)
[ -n "$low" ] && [ "$low" -gt "$green" ] || { echo "sigrok shows no scripted key on col3_PC3"; exit 1; }

vcd2fst "$dir/run.vcd" "$dir/run.fst" > "$dir/vcd2fst.log" 2>&1 || { cat "$dir/vcd2fst.log"; exit 1; }
[ -s "$dir/run.fst" ] || { echo "vcd2fst wrote nothing"; exit 1; }
echo "sigrok: green rises at $green us, column 3 low at $low us; vcd2fst: ok"

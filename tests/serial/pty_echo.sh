#!/bin/sh
# --serial USART1=pty with the echo image: a program opens the terminal the
# emulator names (stty first, as terminal programs do, then the session),
# reads what the port sent, types two bytes and reads their echo; once it
# has closed the terminal the run ends with its report.
# Usage: pty_echo.sh BOARDEMU ECHO_IMAGE SCRATCH_DIR
set -e
mkdir -p "$3"
# The file exists before the emulator starts: the background shell may not
# have opened it yet when the loop first reads it (and a failed read would
# end this script under set -e).
: >"$3/err.txt"
"$1" --serial USART1=pty "$2" >"$3/report.txt" 2>"$3/err.txt" &
pid=$!
# A check that fails below must not leave the emulator waiting for a
# terminal that never comes.
trap 'kill "$pid" 2>/dev/null || true' EXIT
pts=
tries=0
# Up to 10 s: a sanitizer build on a busy machine starts slowly.
while [ "$tries" -lt 100 ]; do
    pts=$(sed -n 's/^boardemu: USART1 is on //p' "$3/err.txt")
    [ -n "$pts" ] && break
    tries=$((tries + 1))
    sleep 0.1
done
[ -n "$pts" ] || { echo "no pty named: $(cat "$3/err.txt")"; kill "$pid"; exit 1; }
stty -F "$pts" raw -echo
exec 3<>"$pts"
printf 'hi' >&3
got=$(timeout 5 head -c 13 <&3)
exec 3>&-
wait "$pid"
[ "$got" = "$(printf 'echo ready\nhi')" ] || { echo "read '$got' from $pts"; exit 1; }
grep -q "Serial: USART1 sent 13 bytes on its TX pin" "$3/report.txt" || { cat "$3/report.txt"; exit 1; }

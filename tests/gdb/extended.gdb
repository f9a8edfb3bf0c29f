# `make debug` attaches in extended mode: `run` starts the image again on
# the same connection, `kill` leaves the server for the next `run`, and a
# rebuilt image is loaded into flash over the running one. The driver
# (run-gdb.sh) checks this output with extended.checks; $rebuilt is the
# image as the other toolchain builds it.
set pagination off
set confirm off

echo ==run\n
continue
monitor time
run
monitor time

echo ==load\n
eval "load %s", $rebuilt
eval "file %s", $rebuilt

echo ==rerun\n
run
info symbol $pc
delete
continue
monitor time

echo ==kill\n
kill
run
monitor time
echo ==end\n

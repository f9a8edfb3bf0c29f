# Backwards in time from GDB: from the settled boot, a watch on GPIOB_state
# and reverse-continue go back to the store that set it last, and with no
# points set reverse-continue goes back to the start of history. The
# driver (run-gdb.sh) starts the session as `make debug` does and checks
# this output with reverse.checks.
set pagination off
set confirm off
continue
delete
continue
echo ==who\n
watch GPIOB_state
reverse-continue
info symbol $pc
echo ==begin\n
delete
reverse-continue
info symbol $pc
p $pc == start

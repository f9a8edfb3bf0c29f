# The history within --history-memory: from the settled boot, monitor
# history shows a span that no longer begins at reset and memory within the
# bound, monitor checkpoint takes a snapshot there, and reverse-continue
# with nothing set ends where history now begins. Run by run-gdb.sh with
# DEBUG_SESSION_OPTIONS giving the bound; checked by history_bound.checks.
set pagination off
set confirm off
continue
delete
continue
echo ==kept\n
monitor history
monitor checkpoint
echo ==begin\n
reverse-continue
monitor history
reverse-stepi

# Line-wise reverse execution from GDB (reverse-finish, reverse-next,
# reverse-step, built by GDB from bs, bc and breakpoints), checked against
# what a forward run of the same boot showed at the same points, and what
# GDB prints at the start of history. Written for either image: points are
# lines and functions, never addresses. Run by run-gdb.sh, checked with
# reverse_steps.checks.
set pagination off
set confirm off
continue

echo ==forward\n
# The end of the boot's wait, as the forward run sees it.
break time.cpp:15 if passes == 1920000
continue
p i
set $waited = i
delete
break main.cpp:10
continue
set $line10 = $pc
break set_output_pin
continue
p state
delete

echo ==rfinish\n
# Back out of set_output_pin: to its call in set_led_green, the argument
# there as it was passed.
reverse-finish
bt 1
p state

echo ==rcontinue\n
break main.cpp:10
reverse-continue
p $pc == $line10
delete

echo ==rnext\n
# Over ms_wait, a 24-million-instruction call: one line back in the same
# frame, nothing inside it stopped at.
reverse-next
bt 1

echo ==rstep\n
# Forward over it again, then back into it: its last line, and then the
# last line of count_passes with the counter the forward run saw.
next
p $pc == $line10
reverse-step
bt 1
reverse-step
bt 1
p i
p i == $waited

echo ==keys\n
# A key pressed in the past is a change of its own: going back to after
# it keeps it held.
monitor press 0,0
break set_output_pin
continue
reverse-stepi
monitor pins
delete

echo ==begin\n
# The oldest state kept (the reset the session began at): one more step
# back stays.
reverse-continue
reverse-stepi
p $pc == start

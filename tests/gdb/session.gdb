# What a person does in a first session, as one batch run. The driver
# (run-gdb.sh) starts it as `make debug` does (attached, a breakpoint on
# main_entry) and checks this output.
set pagination off
set confirm off
set print pretty off

echo ==regs\n
info registers pc sp xpsr msp

echo ==break\n
continue
break ms_wait
continue
bt

echo ==print\n
p/x GPIOB_state
x/2wx 0x40020400

echo ==step\n
step
next
info line *$pc
echo ==finish\n
finish
finish

echo ==watch\n
watch GPIOB_state
continue
p/x GPIOB_state
delete

echo ==leds\n
continue
monitor leds
monitor time

echo ==setvar\n
set var GPIOB_state = 0x0011
call set_output_pin(1, 16, 0)
x/wx 0x40020414

echo ==keys\n
monitor press 4,3
call keyboard_scan()
monitor release all
call keyboard_scan()

echo ==monitor\n
monitor trace on
call set_led_red(1)
monitor trace off
call set_led_red(0)
monitor pins
monitor help
monitor press 9,0
monitor frobnicate

echo ==fault\n
monitor reset
maintenance flush register-cache
break set_output_pin
continue
next
next
set var shadow = (uint16_t *) 0x90400000
continue
info line *$pc
echo ==end\n
kill

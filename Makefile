# Two commands, each doing its own set-up on a fresh Debian machine:
#   make run    build the image and boot it in the board emulator
#   make test   build everything and run every test
# The real work is in CMakePresets.json; this file only chains the presets.

FIRMWARE_PRESETS := firmware-gcc firmware-clang

.PHONY: run test bench debug deps firmware host clean

run: deps firmware host
	build/host/tools/boardemu/boardemu build/firmware-gcc/firmware.elf

# Every test: both firmware builds with their link tests, the host tests on
# both images, the same again under ASan/UBSan, a bounded fuzz run of the
# image checker, and clang-tidy.
test: deps
	@for p in $(FIRMWARE_PRESETS); do cmake --workflow --preset $$p || exit 1; done
	cmake --workflow --preset host
	cmake --workflow --preset host-sanitize
	cmake --workflow --preset fuzz
	scripts/run-clang-tidy build/host

bench: deps firmware host
	build/host/tools/boardemu/boardemu-bench build/firmware-gcc/firmware.elf --runs 9
	build/host/tools/boardemu/gdb/boardemu-gdb-bench build/firmware-gcc/firmware.elf --runs 9

# GDB on the image in the emulator: symbols loaded, a breakpoint on
# main_entry, the core held at reset until `continue`.
debug: deps firmware host
	scripts/debug-session build/host/tools/boardemu/boardemu build/firmware-gcc/firmware.elf

deps:
	@scripts/install-deps

firmware:
	@for p in $(FIRMWARE_PRESETS); do \
	  (cmake --preset $$p >/dev/null && cmake --build --preset $$p) || exit 1; done

host:
	@cmake --preset host >/dev/null && cmake --build --preset host

clean:
	rm -rf build

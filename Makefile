# Two commands, each doing its own set-up on a fresh Debian machine:
#   make run    build the image and boot it in the board emulator
#   make test   build everything and run every test
# The real work is in CMakePresets.json; this file only chains the presets.

FIRMWARE_PRESETS := firmware-gcc firmware-clang

.PHONY: run test bench debug coverage deps firmware host clean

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

# Coverage of the firmware's own code (src/), measured in the emulator on the
# exact image: every firmware test and every demo script leaves a tracefile
# in build/coverage/runs; merged, they become build/coverage/firmware.info
# and the HTML report in build/coverage/html.
COVERAGE_IMAGE := firmware-gcc
COV := build/coverage
LCOV := lcov --quiet --rc lcov_branch_coverage=1
coverage: deps firmware host
	rm -rf $(COV) && mkdir -p $(COV)/runs
	TARVEX_COVERAGE_DIR=$(CURDIR)/$(COV)/runs ctest --test-dir build/host -j4 \
	  -R '^firmware\.$(COVERAGE_IMAGE)\.' >$(COV)/tests.log || { cat $(COV)/tests.log; exit 1; }
	@for s in tools/boardemu/examples/*.emu; do \
	  build/host/tools/boardemu/boardemu --coverage $(COV)/runs/script_$$(basename $$s .emu).info \
	    --script $$s build/$(COVERAGE_IMAGE)/firmware.elf >/dev/null || exit 1; done
	build/host/tools/boardemu/covmerge -t $(COVERAGE_IMAGE) -o $(COV)/all.info $(COV)/runs/*.info
	$(LCOV) --extract $(COV)/all.info '$(CURDIR)/src/*' -o $(COV)/firmware.info
	genhtml --quiet --branch-coverage --demangle-cpp --prefix $(CURDIR) \
	  --title "Tarvex firmware in the emulator" -o $(COV)/html $(COV)/firmware.info
	@lcov --rc lcov_branch_coverage=1 --list $(COV)/firmware.info | grep -v '^Reading'
	@echo "HTML report: $(COV)/html/index.html"

deps:
	@scripts/install-deps

firmware:
	@for p in $(FIRMWARE_PRESETS); do \
	  (cmake --preset $$p >/dev/null && cmake --build --preset $$p) || exit 1; done

host:
	@cmake --preset host >/dev/null && cmake --build --preset host

clean:
	rm -rf build

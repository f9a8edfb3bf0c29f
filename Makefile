# Two commands, each doing its own set-up on a fresh Debian machine:
#   make run    build the image and boot it in the board emulator
#   make test   build everything and run every test
# The real work is in CMakePresets.json; this file only orders the presets.

FIRMWARE_PRESETS := firmware-gcc firmware-clang
# Jobs follow the cores this process may use (nproc follows taskset).
NPROC := $(shell nproc)
SANITIZE_DIR := $(CURDIR)/build/host-sanitize

.PHONY: run test bench bench-peers debug web coverage deps firmware host tools clean \
	check san-tools san-build san-test fuzz-build fuzz-test $(addprefix fw-,$(FIRMWARE_PRESETS))

run: deps firmware host
	build/host/tools/boardemu/boardemu build/firmware-gcc/firmware.elf

# Every test: both firmware builds with their link tests, the host tests on
# both images under ASan/UBSan (the sanitizer build is the one host build
# make test makes: its checkers check every link, and clang-tidy checks
# each file as it compiles), and a bounded fuzz run of the image checker.
# Independent steps run side by side; each step's output comes out whole.
test: deps
	@$(MAKE) --no-print-directory -j$(NPROC) --output-sync=target check

check: san-test fuzz-test

san-tools:
	cmake --preset host-sanitize >/dev/null
	cmake --build --preset host-sanitize -j$(NPROC) --target imgcheck memreport

$(addprefix fw-,$(FIRMWARE_PRESETS)): fw-%: san-tools
	cmake --preset $* -DTARVEX_HOST_TOOLS_DIR=$(SANITIZE_DIR) >/dev/null
	cmake --build --preset $* -j$(NPROC)
	ctest --preset $* -j$(NPROC)

san-build: san-tools
	cmake --build --preset host-sanitize -j$(NPROC)

san-test: san-build $(addprefix fw-,$(FIRMWARE_PRESETS))
	ctest --preset host-sanitize -j$(NPROC)

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j$(NPROC)

fuzz-test: fuzz-build fw-firmware-gcc
	ctest --preset fuzz

bench: deps firmware host
	build/host/tools/boardemu/boardemu-bench build/firmware-gcc/firmware.elf --runs 9
	build/host/tools/boardemu/gdb/boardemu-gdb-bench build/firmware-gcc/firmware.elf --runs 9
	build/host/tools/boardemu/web/boardemu-web-bench build/firmware-gcc/firmware.elf --runs 15 \
		--toggler build/firmware-gcc/test-images/bench_toggle.elf --seconds 5

# The workloads on the emulator and on QEMU's mps2-an500 (plain TCG and
# -icount shift=0) in one interleaved run, built once more for QEMU from the
# same sources; then boardemu-bench's own table.
PEER_WORKLOADS := alu copy poll delay tick empty
bench-peers: deps firmware host
	@scripts/install-deps --peers
	cmake --build --preset firmware-gcc --target \
	  $(foreach w,$(PEER_WORKLOADS),peer_emu_$(w) peer_qemu_$(w))
	build/host/tools/boardemu/boardemu-bench build/firmware-gcc/firmware.elf --runs 15 \
	  --peers build/firmware-gcc/test-images

# GDB on the image in the emulator: symbols loaded, a breakpoint on
# main_entry, the core held at reset until `continue`.
debug: deps firmware host
	scripts/debug-session build/host/tools/boardemu/boardemu build/firmware-gcc/firmware.elf

# The board live in a browser: open the address it prints. WEB_ADDRESS is
# [HOST:]PORT; port 0 picks a free one.
WEB_ADDRESS ?= 0
# WEB_GDB=PORT serves GDB beside the page, on the same machine.
WEB_GDB ?=
web: deps firmware host
	build/host/tools/boardemu/boardemu --web $(WEB_ADDRESS) $(if $(WEB_GDB),--gdb $(WEB_GDB)) \
		build/firmware-gcc/firmware.elf

# Coverage of the firmware's own code (src/), measured in the emulator on the
# exact image: every firmware test and every demo script leaves a tracefile
# in build/coverage/runs; merged, they become build/coverage/firmware.info
# and the HTML report in build/coverage/html. The image is the GCC build
# unless COVERAGE_IMAGE (in the environment or on the command line) says.
COVERAGE_IMAGE ?= firmware-gcc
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

# The checkers every firmware link runs.
tools:
	@cmake --preset host >/dev/null && cmake --build --preset host --target imgcheck memreport

firmware: tools
	@for p in $(FIRMWARE_PRESETS); do \
	  (cmake --preset $$p >/dev/null && cmake --build --preset $$p) || exit 1; done

host: tools
	@cmake --build --preset host

clean:
	rm -rf build

// boardemu-bench --peers: the same workloads on the emulator and on QEMU's
// mps2-an500 (plain TCG and -icount shift=0), in one interleaved run.
#pragma once

#include <string>

namespace tarvex::emu::bench {

// `folder` holds peer_emu_<w>.elf and peer_qemu_<w>.elf for each workload
// (tools/boardemu/workloads); `qemu` is the qemu-system-arm to run. Prints
// the table; throws Failed where a run does not end as it must or the
// instruction counts disagree. Each emulator run is bounded by time_limit
// seconds (bench::bounded).
void peers(const std::string &folder, const std::string &qemu, int runs, double time_limit);

} // namespace tarvex::emu::bench

// covmerge: sum the LCOV tracefiles of several runs into one, as `lcov -a`
// does, without lcov's Perl start-up per file.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "elf_file.h"
#include "files.h"
#include "observe/coverage.h"

namespace {

// Far more than the tracefile of any run of this firmware.
constexpr size_t max_tracefile = size_t{64} << 20;

int run(int argc, char **argv) {
    tarvex::cli::App app{
        "Merge LCOV tracefiles (boardemu --coverage, the firmware tests) into one.\n"
        "Exit status: 0 merged, 1 a tracefile it cannot read as one, 2 a file it "
        "cannot read or write."};
    std::string out_path;
    std::string test;
    std::vector<std::string> inputs;
    app.add_option("-o,--output", out_path, "the merged tracefile")->required();
    app.add_option("-t,--test", test, "test name (TN) of the merged file");
    app.add_option("inputs", inputs, "tracefiles")->required();
    if (const auto status = app.parse(argc, argv, 2)) {
        return *status;
    }
    try {
        tarvex::emu::Tracefile merged;
        for (const auto &path : inputs) {
            // Regular files only, read to their end: a FIFO would wait for
            // ever, a file that fails to read is no empty tracefile.
            const auto bytes = tarvex::elf::read_file(path, max_tracefile);
            std::istringstream in(std::string(bytes.begin(), bytes.end()));
            merged.merge(tarvex::emu::read_lcov(in, path));
        }
        if (!test.empty()) {
            merged.test = tarvex::emu::lcov_test_name(test);
        }
        if (const auto why = tarvex::cli::output_refusal(out_path, inputs); !why.empty()) {
            std::cerr << "covmerge: " << out_path << ": cannot write: " << why << "\n";
            return 2;
        }
        std::ofstream out(out_path);
        tarvex::emu::write_lcov(out, merged);
        out.close();
        if (!out) {
            std::cerr << "covmerge: " << out_path << ": cannot write file\n";
            return 2;
        }
    } catch (const tarvex::emu::CoverageError &e) {
        std::cerr << "covmerge: " << e.what() << "\n";
        return 1;
    } catch (const tarvex::elf::Error &e) {
        std::cerr << "covmerge: " << e.what() << "\n";
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return tarvex::cli::close_stdout("covmerge", run(argc, argv), 2);
}

// covmerge: sum the LCOV tracefiles of several runs into one, as `lcov -a`
// does, without lcov's Perl start-up per file.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "observe/coverage.h"

int main(int argc, char **argv) {
    CLI::App app{"Merge LCOV tracefiles (boardemu --coverage, the firmware tests) into one."};
    std::string out_path;
    std::string test;
    std::vector<std::string> inputs;
    app.add_option("-o,--output", out_path, "the merged tracefile")->required();
    app.add_option("-t,--test", test, "test name (TN) of the merged file");
    app.add_option("inputs", inputs, "tracefiles")->required()->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);
    try {
        tarvex::emu::Tracefile merged;
        for (const auto &path : inputs) {
            std::ifstream in(path);
            if (!in) {
                std::cerr << "covmerge: " << path << ": cannot open file\n";
                return 2;
            }
            merged.merge(tarvex::emu::read_lcov(in, path));
        }
        if (!test.empty()) {
            merged.test = tarvex::emu::lcov_test_name(test);
        }
        std::ofstream out(out_path);
        tarvex::emu::write_lcov(out, merged);
        if (!out) {
            std::cerr << "covmerge: " << out_path << ": cannot write file\n";
            return 2;
        }
    } catch (const tarvex::emu::CoverageError &e) {
        std::cerr << "covmerge: " << e.what() << "\n";
        return 1;
    }
}

// imgcheck: does this file hold a boot image the boot loader will accept?
#include <iostream>

#include "cli.h"
#include "elf_file.h"
#include "imgcheck.h"

namespace {

// Reads, checks and prints one image, and turns the outcome into the exit status. Every exception
// thrown while doing so ends here as status 2, so status 1 is left to mean that the image was read
// and broke a rule.
int run(int argc, char **argv) {
    tarvex::cli::App app{
        "Check a Tarvex boot image (firmware.bin or firmware.elf) against the fixed rules "
        "of its layout and records, and print the records decoded.\n"
        "Exit status: 0 all rules hold, 1 rules broken (one line each), 2 unreadable, too large "
        "or no image."};
    std::string path;
    bool json = false;
    bool quiet = false;
    app.add_option("image", path, "the image: raw bytes from 0x90400000, or an ELF file")
        ->required();
    app.add_flag("--json", json, "machine-readable report");
    app.add_flag("-q,--quiet", quiet, "print only broken rules");
    // A status from the parser ends the run before any file is opened.
    if (const auto status = app.parse(argc, argv, 2)) {
        return *status;
    }
    try {
        const auto image = tarvex::imgcheck::read_image(tarvex::elf::read_file(path), path);
        const auto report = tarvex::imgcheck::check(image, path);
        // With both flags given, --json wins and --quiet has no effect.
        if (json) {
            std::cout << tarvex::imgcheck::json_report(report).dump(2) << "\n";
        } else if (quiet) {
            // Broken rules go to the error stream here, so standard output stays empty. The stream
            // keeps its number base, hence the switch back to decimal after each offset.
            for (const auto &f : report.findings) {
                std::cerr << path << ": offset 0x" << std::hex << f.offset << std::dec << ": "
                          << f.rule << ": found " << f.found << ", expected " << f.expected << "\n";
            }
        } else {
            std::cout << tarvex::imgcheck::text_report(report);
        }
        // The status follows the findings alone and is the same for all three output forms.
        return report.ok() ? 0 : 1;
    } catch (const tarvex::imgcheck::InputError &e) {
        std::cerr << "imgcheck: " << e.what() << "\n";
        return 2;
    } catch (const tarvex::elf::Error &e) {
        std::cerr << "imgcheck: " << e.what() << "\n";
        return 2;
    } catch (const std::exception &e) {
        // Out of memory, an I/O error on the output: no verdict either way.
        std::cerr << "imgcheck: " << path << ": " << e.what() << "\n";
        return 2;
    }
}

} // namespace

int main(int argc, char **argv) {
    // A report that was not written is no verdict.
    return tarvex::cli::close_stdout("imgcheck", run(argc, argv), 2);
}

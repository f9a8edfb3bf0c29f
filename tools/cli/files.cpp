/*
 * Looks at what stands at the output path now, then compares that path with each input, and
 * returns the first objection found.
 */
#include "files.h"

#include <filesystem>
#include <system_error>

namespace tarvex::cli {

namespace {

bool same_file(const std::string &a, const std::string &b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) {
        return true;
    }
    // Neither exists yet, or one of them: the same name is the same file.
    const auto ca = std::filesystem::weakly_canonical(a, ec);
    // A failure on the first path must not be followed by the second call, which would clear ec on
    // success and hide it.
    const auto cb = ec ? std::filesystem::path{} : std::filesystem::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

} // namespace

std::string output_refusal(const std::string &path, const std::vector<std::string> &inputs) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // A path that does not exist yet skips the type checks but is still compared with the inputs.
    if (!ec && std::filesystem::exists(st)) {
        if (std::filesystem::is_directory(st)) {
            return "is a directory";
        }
        if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_character_file(st)) {
            return "not a regular file";
        }
    }
    for (const auto &in : inputs) {
        if (!in.empty() && same_file(path, in)) {
            return "the same file as " + in + ", which the run reads or writes";
        }
    }
    return {};
}

} // namespace tarvex::cli

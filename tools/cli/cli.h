// Command lines of the host tools: CLI11 behind the few calls the tools make.
// CLI11 is header-only, and every file that includes it spends about 20 s
// compiling it and 30 s more in clang-tidy; here it is included once, by
// cli.cpp, so that it is compiled once per build and the tools' own files
// stay light. The calls read as CLI11's (add_option(...)->required()).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tarvex::cli {

// Checks a value before it is converted: returns "" (having possibly
// rewritten the text in canonical form) or why the value is refused.
using Check = std::function<std::string(std::string &)>;

class Option {
public:
    explicit Option(CLI::Option *option)
        : m_option(option) {}
    Option *required();
    Option *capture_default_str();
    // The two options may not be given together.
    Option *excludes(const std::string &name);
    // `description` is shown in --help next to the option ("1 to 1000").
    Option *transform(Check check, const std::string &description);

private:
    CLI::Option *m_option;
};

class App {
public:
    explicit App(const std::string &description);
    ~App();
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    void footer(const std::string &text);
    // A name without a leading '-' is a positional argument.
    Option *add_option(const std::string &name, std::string &to, const std::string &help);
    Option *add_option(const std::string &name, std::vector<std::string> &to,
                       const std::string &help);
    Option *add_option(const std::string &name, uint64_t &to, const std::string &help);
    Option *add_option(const std::string &name, int &to, const std::string &help);
    Option *add_option(const std::string &name, double &to, const std::string &help);
    Option *add_flag(const std::string &name, bool &to, const std::string &help);

    // Parses the command line. Returns nothing when the tool goes on, or
    // the status to exit with: 0 after --help (printed), `bad_status` for a
    // command line it cannot use (the reason printed after the tool's name).
    std::optional<int> parse(int argc, char **argv, int bad_status);
    // How often the option was given (after parse, also one that failed).
    size_t count(const std::string &name) const;
    // Why the last parse refused the command line, without the tool's name.
    const std::string &error() const { return m_error; }

private:
    Option *keep(CLI::Option *option);
    std::unique_ptr<CLI::App> m_app;
    std::deque<Option> m_options; // stable addresses for the returned handles
    std::string m_error;
};

// Flushes and closes standard output: a report that was not written whole
// (a full disk, /dev/full, a closed pipe) is a failure, not a success.
// Returns `status`, or `failed` after saying why on standard error.
int close_stdout(const std::string &tool, int status, int failed);

} // namespace tarvex::cli

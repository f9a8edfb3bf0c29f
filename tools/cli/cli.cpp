/*
 * Builds a tool's command line on a CLI11 app and reports back in plain status codes. Options are
 * registered first, bound to the tool's own variables by reference; parse then fills them, so the
 * variables have to outlive it. The chaining calls change the CLI11 option behind a handle and
 * return that same handle. At the end of a run close_stdout turns a report that could not be
 * written into a failure status.
 */
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>

namespace tarvex::cli {

Option *Option::required() {
    m_option->required();
    return this;
}

Option *Option::capture_default_str() {
    m_option->capture_default_str();
    return this;
}

Option *Option::excludes(const std::string &name) {
    m_option->excludes(name);
    return this;
}

Option *Option::transform(Check check, const std::string &description) {
    m_option->transform(CLI::Validator(std::move(check), description));
    return this;
}

App::App(const std::string &description)
    : m_app(std::make_unique<CLI::App>(description)) {}

// The destructor stands here because unique_ptr can delete CLI::App only where the type is
// complete, and the header merely declares it.
App::~App() = default;

void App::footer(const std::string &text) {
    m_app->footer(text);
}

Option *App::keep(CLI::Option *option) {
    return &m_options.emplace_back(option);
}

Option *App::add_option(const std::string &name, std::string &to, const std::string &help) {
    return keep(m_app->add_option(name, to, help));
}

Option *App::add_option(const std::string &name, std::vector<std::string> &to,
                        const std::string &help) {
    return keep(m_app->add_option(name, to, help));
}

Option *App::add_option(const std::string &name, uint64_t &to, const std::string &help) {
    return keep(m_app->add_option(name, to, help));
}

Option *App::add_option(const std::string &name, int &to, const std::string &help) {
    return keep(m_app->add_option(name, to, help));
}

Option *App::add_option(const std::string &name, double &to, const std::string &help) {
    return keep(m_app->add_option(name, to, help));
}

Option *App::add_flag(const std::string &name, bool &to, const std::string &help) {
    return keep(m_app->add_flag(name, to, help));
}

std::optional<int> App::parse(int argc, char **argv, int bad_status) {
    // Refusals start with the tool's name, as the tools' own errors do
    // ("boardemu: --seed: ...").
    const std::string tool = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
    // The callback stays in the app after this call returns, so it holds its own copy of the tool
    // name.
    m_app->failure_message([tool](const CLI::App *app, const CLI::Error &e) {
        return (tool.empty() ? "" : tool + ": ") + CLI::FailureMessage::simple(app, e);
    });
    try {
        m_app->parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        m_error = e.what();
        // exit prints the help or the refusal and gives CLI11's code; 0 passes through, while its
        // various error codes all become bad_status.
        return m_app->exit(e) == 0 ? 0 : bad_status;
    }
    return std::nullopt;
}

size_t App::count(const std::string &name) const {
    return m_app->count(name);
}

int close_stdout(const std::string &tool, int status, int failed) {
    // A stale errno from earlier work would otherwise be printed as the reason.
    errno = 0;
    std::cout.flush();
    bool ok = static_cast<bool>(std::cout);
    // fclose stands first in the condition so that the stream is closed even when the flush has
    // already failed.
    ok = std::fclose(stdout) == 0 && ok;
    if (ok) {
        return status;
    }
    const int error = errno;
    std::cerr << tool << ": standard output: cannot write"
              << (error != 0 ? ": " + std::generic_category().message(error) : std::string())
              << "\n";
    return failed;
}

} // namespace tarvex::cli

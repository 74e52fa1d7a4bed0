// case_runner: starts the program under test with its standard streams set up
// as one case of the table asks, in an empty folder of its own, waits for it
// and for whatever it started, and writes its findings to its own standard
// output, which the program never holds. HACKING.md ("The table of cases")
// describes the options and the kinds of stream; this file reads the options
// and judges what the program did, and case_runner_posix.cpp and
// case_runner_windows.cpp set up and collect on their platforms.
//
//   case_runner [OPTION...] -- COMMAND...
//
// Its findings, one a line: "status exit N" or "status signal NAME", then
// "stdout HEX" and "stderr HEX", the bytes of each stream in hexadecimal, then
// "fault TEXT" for each fault found. It exits 0 when it has findings to give,
// and 2, with the trouble on its standard error, when it could not run the
// case: a fault of the test, not of the program.

#include "case_runner.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace case_runner
{

void fail(std::string what)
{
    throw Trouble{std::move(what)};
}

std::string not_ended(const Options &options, bool at_terminal)
{
    std::string fault = "the program must end by itself: it had not ended "
                        "after " +
                        std::to_string(run_limit.count()) +
                        " s, and case_runner ended it";
    if (at_terminal) {
        fault += ": it may be waiting for input at its terminal, the "
                 "controlling terminal of its session";
    } else if (options.input == Input::open) {
        fault += ": it may be waiting for standard input, a pipe whose "
                 "writer stays open until the program has ended";
    }
    return fault;
}

namespace
{

// The words of the options, and what they set.
constexpr std::pair<std::string_view, Input> inputs[] = {
    {"held", Input::held},     {"open", Input::open},
    {"file", Input::file},     {"empty", Input::empty},
    {"closed", Input::closed}, {"terminal", Input::terminal}};
constexpr std::pair<std::string_view, Output> outputs[] = {
    {"pipe", Output::pipe},
    {"file", Output::file},
    {"appended", Output::appended},
    {"records", Output::records},
    {"closed", Output::closed},
    {"full", Output::full},
    {"readerless", Output::readerless},
    {"limited", Output::limited},
    {"terminal", Output::terminal}};
constexpr std::pair<std::string_view, Error> errors[] = {
    {"pipe", Error::pipe},
    {"closed", Error::closed},
    {"terminal", Error::terminal}};
constexpr std::pair<std::string_view, bool> sigpipes[] = {{"default", false},
                                                          {"ignored", true}};

// The value of ARG if it is the option NAME (ending in '='), else nothing.
bool option_value(std::string_view name, std::string_view arg,
                  std::string_view &value)
{
    if (arg.substr(0, name.size()) != name) {
        return false;
    }
    value = arg.substr(name.size());
    return true;
}

// Whether ARG is the option NAME; if it is, sets TARGET to what its value
// means among VALUES.
template <typename T, std::size_t N>
bool take_option(std::string_view name,
                 const std::pair<std::string_view, T> (&values)[N],
                 std::string_view arg, T &target)
{
    std::string_view value;
    if (!option_value(name, arg, value)) {
        return false;
    }
    for (const auto &[word, meaning] : values) {
        if (word == value) {
            target = meaning;
            return true;
        }
    }
    fail("unknown value: " + std::string(arg));
}

constexpr std::string_view hex_digits = "0123456789abcdef";

// The bytes that HEX spells, two hexadecimal digits a byte.
std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const std::size_t high = hex_digits.find(hex[i]);
        const std::size_t low = hex_digits.find(hex[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) {
            break;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    if (bytes.size() * 2 != hex.size()) {
        fail("not lower-case hexadecimal: --argument=" + std::string(hex));
    }
    return bytes;
}

std::string to_hex(std::string_view bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += hex_digits[byte / 16];
        hex += hex_digits[byte % 16];
    }
    return hex;
}

// A number of bytes, at least 1, given as OPTION.
std::size_t from_decimal(std::string_view text, std::string_view option)
{
    std::size_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || number > 1000000000) {
            number = 0;
            break;
        }
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    if (number == 0) {
        fail("not a number of bytes: " + std::string(option) +
             std::string(text));
    }
    return number;
}

Options parse(int argc, char **argv)
{
    Options options;
    std::vector<std::string> arguments;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view arg = argv[i];
        std::string_view value;
        if (option_value("--argument=", arg, value)) {
            arguments.push_back(from_hex(value));
        } else if (option_value("--long-argument=", arg, value)) {
            arguments.emplace_back(from_decimal(value, "--long-argument="),
                                   'x');
        } else if (option_value("--folder=", arg, value)) {
            options.folder = value;
        } else if (option_value("--limit=", arg, value)) {
            options.limit = from_decimal(value, "--limit=");
        } else if (!take_option("--stdin=", inputs, arg, options.input) &&
                   !take_option("--stdout=", outputs, arg, options.output) &&
                   !take_option("--stderr=", errors, arg, options.error) &&
                   !take_option("--sigpipe=", sigpipes, arg,
                                options.ignore_sigpipe)) {
            fail("unknown option: " + std::string(arg));
        }
    }
    for (++i; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        fail("no program to run: case_runner [OPTION...] -- COMMAND...");
    }
    if (options.folder.empty()) {
        fail("no folder for the program: --folder=NAME");
    }
    if ((options.output == Output::limited) != (options.limit > 0)) {
        fail("--stdout=limited and --limit=BYTES go together");
    }
    if (options.output == Output::terminal &&
        options.error == Error::terminal) {
        fail("a terminal shows standard output and error as one: "
             "--stdout=terminal and --stderr=terminal do not go together");
    }
    options.command.insert(options.command.end(), arguments.begin(),
                           arguments.end());
    return options;
}

// BYTES with its line ends and other control bytes spelt out, for a fault's
// one line.
std::string spelt(std::string_view bytes)
{
    std::string shown = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            shown += "\\x";
            shown += hex_digits[byte / 16];
            shown += hex_digits[byte % 16];
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

std::string joined(const std::vector<std::string> &pieces)
{
    std::string all;
    for (const std::string &piece : pieces) {
        all += piece;
    }
    return all;
}

// The faults that the table cannot see and case_runner can, on every
// platform. Takes an appended file's earlier line off what it passes on.
void judge(const Options &options, Outcome &outcome)
{
    std::vector<std::string> &found = outcome.faults;
    if (options.input != Input::empty && options.input != Input::closed &&
        outcome.input_left != held_input) {
        found.push_back("standard input must be left unread: of the " +
                        std::to_string(held_input.size()) + " bytes it held, " +
                        std::to_string(outcome.input_left.size()) +
                        " were left");
    }
    if (outcome.input_offset && *outcome.input_offset != 0) {
        found.push_back(
            "standard input's offset must stay at 0: it was left at " +
            std::to_string(*outcome.input_offset));
    }
    if (outcome.output_offset &&
        *outcome.output_offset != outcome.output_size) {
        found.push_back(
            "standard output's offset must be left at the file's end, " +
            std::to_string(outcome.output_size) +
            ", where the caller's next write goes: it was left at " +
            std::to_string(*outcome.output_offset));
    }
    if (options.output == Output::records) {
        std::size_t lines = 0;
        bool apart = true;
        std::string each;
        for (const std::string &write : outcome.writes) {
            const auto ends = static_cast<std::size_t>(
                std::count(write.begin(), write.end(), '\n'));
            lines += ends;
            apart = apart && ends == 1 && write.back() == '\n';
            each += " " + spelt(write);
        }
        if (!apart) {
            found.push_back(
                "each line must reach standard output in a write of its own: "
                "the " +
                std::to_string(lines) + " lines came in " +
                std::to_string(outcome.writes.size()) +
                (outcome.writes.size() == 1 ? " write:" : " writes:") + each);
        }
    }
    if (options.output == Output::appended) {
        std::string all = joined(outcome.writes);
        if (all.compare(0, earlier_output.size(), earlier_output) == 0) {
            all.erase(0, earlier_output.size());
        } else {
            found.push_back(
                "the line that standard output's file held must stay first: "
                "the file begins " +
                spelt(all.substr(0, earlier_output.size())));
        }
        outcome.writes = {all};
    }
    std::error_code error;
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(".", error)) {
        left.push_back(entry.path().filename().string());
    }
    if (error) {
        fail("cannot list the program's folder: " + error.message());
    }
    if (!left.empty()) {
        std::sort(left.begin(), left.end());
        std::string names;
        for (const std::string &name : left) {
            names += (names.empty() ? "" : ", ") + spelt(name);
        }
        found.push_back("the program's folder must be left empty: it left " +
                        names);
    }
}

// Runs the case and writes its findings.
int run_case(int argc, char **argv)
{
    try {
        const Options options = parse(argc, argv);
        std::error_code error;
        if (!std::filesystem::create_directory(options.folder, error)) {
            fail("cannot make the program's folder, " + options.folder + ": " +
                 (error ? error.message() : "it is there already"));
        }
        Outcome outcome = run(options);
        judge(options, outcome);
        std::string findings = "status " + outcome.status + "\nstdout " +
                               to_hex(joined(outcome.writes)) + "\nstderr " +
                               to_hex(outcome.error) + "\n";
        for (const std::string &fault : outcome.faults) {
            std::string line = fault;
            std::replace(line.begin(), line.end(), '\n', ' ');
            findings += "fault " + line + "\n";
        }
        if (std::fwrite(findings.data(), 1, findings.size(), stdout) !=
                findings.size() ||
            std::fflush(stdout) != 0) {
            fail("cannot write its findings");
        }
        return 0;
    } catch (const Trouble &trouble) {
        (void)std::fprintf(stderr, "case_runner: %s\n", trouble.what.c_str());
    } catch (const std::exception &error) {
        (void)std::fprintf(stderr, "case_runner: %s\n", error.what());
    }
    return 2;
}

} // namespace

} // namespace case_runner

int main(int argc, char **argv)
{
    if (!case_runner::prepare_streams()) {
        (void)std::fputs(
            "case_runner: cannot set up its own standard streams\n", stderr);
        return 2;
    }
    return case_runner::run_case(argc, argv);
}

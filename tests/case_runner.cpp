// case_runner: starts the program under test with its standard streams set up
// as one case of the table asks, in an empty folder of its own, waits for it
// and for whatever it started, and writes its findings to its own standard
// output, which the program is not given. HACKING.md ("The table of cases")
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

std::string not_ended(const char *waiting)
{
    std::string fault = "the program must end by itself: it had not ended "
                        "after " +
                        std::to_string(run_limit.count()) +
                        " s, and case_runner ended it";
    if (waiting != nullptr) {
        fault += std::string(": it may be waiting for ") + waiting;
    }
    return fault;
}

std::string option_name(int stream, const std::string &kind)
{
    constexpr const char *names[] = {"--stdin=", "--stdout=", "--stderr="};
    return names[stream] + kind;
}

namespace
{

// The words of the options, and what they set. The kinds of stream are
// each platform's, in its half.
constexpr std::pair<std::string_view, Sigpipe> sigpipes[] = {
    {"default", Sigpipe::standard},
    {"ignored", Sigpipe::ignored},
    {"blocked", Sigpipe::blocked}};
constexpr std::pair<std::string_view, Environment> environments[] = {
    {"inherited", Environment::inherited},
    {"empty", Environment::empty},
    {"uninstalled", Environment::uninstalled},
    {"translated", Environment::translated}};
constexpr std::pair<std::string_view, Folder> folders[] = {
    {"writable", Folder::writable},
    {"read-only", Folder::read_only},
    {"removed", Folder::removed}};
constexpr std::pair<std::string_view, bool> limits[] = {{"none", false},
                                                        {"tight", true}};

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

// The program's temporary folder, beside its own.
constexpr const char *temporary_folder = "temporary";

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
        } else if (option_value("--arguments=", arg, value)) {
            // Short ones of several forms: a word, an option, a number.
            const std::size_t count = from_decimal(value, "--arguments=");
            for (std::size_t n = 0; n < count; ++n) {
                const std::string number = std::to_string(n);
                const std::string forms[] = {"word" + number, "--" + number,
                                             "-" + number, number};
                arguments.push_back(forms[n % 4]);
            }
        } else if (option_value("--copies=", arg, value)) {
            options.copies = static_cast<int>(
                std::min<std::size_t>(from_decimal(value, "--copies="), 16));
        } else if (option_value("--folder=", arg, value)) {
            options.folder = value;
        } else if (option_value("--limit=", arg, value)) {
            options.limit = from_decimal(value, "--limit=");
        } else if (option_value("--stdin=", arg, value)) {
            options.input = value;
        } else if (option_value("--stdout=", arg, value)) {
            options.output = value;
        } else if (option_value("--stderr=", arg, value)) {
            options.error = value;
        } else if (!take_option("--sigpipe=", sigpipes, arg, options.sigpipe) &&
                   !take_option("--environment=", environments, arg,
                                options.environment) &&
                   !take_option("--current-folder=", folders, arg,
                                options.folder_kind) &&
                   !take_option("--limits=", limits, arg,
                                options.tight_limits)) {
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
    if ((options.output == "limited") != (options.limit > 0)) {
        fail("--stdout=limited and --limit=BYTES go together");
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

// The names in FOLDER, spelt and sorted, or "" when it is empty.
std::string names_in(const std::filesystem::path &folder)
{
    std::error_code error;
    std::vector<std::string> left;
    for (const auto &entry :
         std::filesystem::directory_iterator(folder, error)) {
        left.push_back(entry.path().filename().string());
    }
    if (error) {
        fail("cannot list " + folder.string() + ": " + error.message());
    }
    std::sort(left.begin(), left.end());
    std::string names;
    for (const std::string &name : left) {
        names += (names.empty() ? "" : ", ") + spelt(name);
    }
    return names;
}

// The faults that the table cannot see and case_runner can, on every
// platform, as the streams' kinds ask. Takes a file's earlier line, and all
// but one copy's lines, off what it passes on.
void judge(const Options &options, Outcome &outcome)
{
    std::vector<std::string> &found = outcome.faults;
    if (outcome.input_left && *outcome.input_left != held_input) {
        found.push_back("standard input must be left unread: of the " +
                        std::to_string(held_input.size()) + " bytes it held, " +
                        std::to_string(outcome.input_left->size()) +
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
    if (outcome.records) {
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
    const std::string &before = outcome.output_before;
    if (!before.empty()) {
        std::string all = joined(outcome.writes);
        if (all.compare(0, before.size(), before) == 0) {
            all.erase(0, before.size());
        } else {
            found.push_back(
                "the line that standard output's file held must stay first: "
                "the file begins " +
                spelt(all.substr(0, before.size())));
        }
        outcome.writes = {all};
    }
    if (options.copies > 1) {
        std::string first;
        const std::string fault =
            split_copies(joined(outcome.writes), options.copies, first);
        if (!fault.empty()) {
            found.push_back(fault);
        }
        outcome.writes = {first};
    }
    if (options.folder_kind != Folder::removed) {
        const std::string left = names_in(".");
        if (!left.empty()) {
            found.push_back(
                "the program's folder must be left empty: it left " + left);
        }
    }
    const std::string left = names_in(options.temporary);
    if (!left.empty()) {
        found.push_back("the temporary folder that its environment names "
                        "must be left empty: it left " +
                        left);
    }
}

} // namespace

std::string split_copies(const std::string &all, int copies, std::string &first)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size() - 1);
        lines.push_back(all.substr(at, end + 1 - at));
        at = end + 1;
    }
    // Each line is the first copy's next, or the next of another copy that
    // has written fewer of them; the report's lines differ from each other,
    // so the first that fits is the one.
    std::vector<std::string> one;
    std::vector<std::size_t> behind(static_cast<std::size_t>(copies - 1), 0);
    for (const std::string &line : lines) {
        auto other =
            std::find_if(behind.begin(), behind.end(), [&](std::size_t n) {
                return n < one.size() && one[n] == line;
            });
        if (other != behind.end()) {
            ++*other;
        } else {
            one.push_back(line);
        }
    }
    first = joined(one);
    if (std::all_of(behind.begin(), behind.end(),
                    [&](std::size_t n) { return n == one.size(); })) {
        return "";
    }
    return "each line must reach standard output whole, so that the lines "
           "of " +
           std::to_string(copies) +
           " copies run at once on one pipe never mix within a line: what "
           "came is no " +
           std::to_string(copies) + " copies of one output: " + spelt(all);
}

std::vector<std::string>
environment_for(const Options &options,
                const std::vector<std::string> &inherited)
{
    std::vector<std::string> made;
    if (options.environment == Environment::empty) {
        return made;
    }
    const bool changed = options.environment != Environment::inherited;
    // The temporary folder is always the case's own; a changed environment
    // also takes out the locale, the time zone and the home folder.
    constexpr std::string_view temporary[] = {"TMPDIR=", "TEMP=", "TMP="};
    constexpr std::string_view personal[] = {
        "LANG=", "LANGUAGE=", "LC_", "TZ=", "HOME=", "USERPROFILE="};
    for (const std::string &entry : inherited) {
        // Windows' names are the same in any case.
        std::string name = entry.substr(0, entry.find('=') + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        });
        const auto is = [&](std::string_view taken) {
            return name.compare(0, taken.size(), taken) == 0;
        };
        if (std::none_of(std::begin(temporary), std::end(temporary), is) &&
            (!changed ||
             std::none_of(std::begin(personal), std::end(personal), is))) {
            made.push_back(entry);
        }
    }
    for (const std::string_view name : temporary) {
        made.push_back(std::string(name) + options.temporary.string());
    }
    if (!changed) {
        return made;
    }
    const std::string locale = options.environment == Environment::translated
                                   ? std::string(translated_locale)
                                   : std::string(uninstalled_locale);
    made.push_back("LANG=" + locale);
    made.push_back("LC_ALL=" + locale);
    made.push_back(
        std::string("LANGUAGE=") +
        (options.environment == Environment::translated ? "de" : "xx"));
    // A time zone whose local time is a second past midnight now: east of
    // Greenwich by the time of day that is left.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const long long east = (86400 + 1 - now % 86400) % 86400;
    const auto two = [](long long n) {
        return std::string(n < 10 ? "0" : "") + std::to_string(n);
    };
    made.push_back("TZ=XMT-" + two(east / 3600) + ":" + two(east / 60 % 60) +
                   ":" + two(east % 60));
    return made;
}

namespace
{

// Runs the case and writes its findings.
int run_case(int argc, char **argv)
{
    try {
        Options options = parse(argc, argv);
        for (const std::string &folder :
             {options.folder, std::string(temporary_folder)}) {
            std::error_code error;
            if (!std::filesystem::create_directory(folder, error)) {
                fail("cannot make the folder " + folder + ": " +
                     (error ? error.message() : "it is there already"));
            }
        }
        options.temporary = std::filesystem::absolute(temporary_folder);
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
    if (argc > 2 && argv[1] == case_runner::limited_start) {
        return case_runner::start_limited(argv + 2);
    }
    if (!case_runner::prepare_streams()) {
        (void)std::fputs(
            "case_runner: cannot set up its own standard streams\n", stderr);
        return 2;
    }
    return case_runner::run_case(argc, argv);
}

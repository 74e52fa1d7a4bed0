// What the two halves of case_runner share: the case's options, what the
// program did, and the trouble that stops case_runner itself. case_runner.cpp
// reads the options and writes the findings; case_runner_posix.cpp and
// case_runner_windows.cpp each set up the program's streams on their
// platform, run it and collect what it did.

#ifndef PARITY_REPORT_CASE_RUNNER_HPP
#define PARITY_REPORT_CASE_RUNNER_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace case_runner
{

// How the program's environment is made: case_runner's own (the default),
// none at all, or one of two that a user may have and the program must not
// mind (HACKING.md's table of kinds says what each holds).
enum class Environment { inherited, empty, uninstalled, translated };
// How SIGPIPE is when the program starts (POSIX).
enum class Sigpipe { standard, ignored, blocked };
// The program's current folder: an empty one, one that it cannot write, or
// one removed before it starts (POSIX).
enum class Folder { writable, read_only, removed };

struct Options {
    // The kinds of the three standard streams, by the words of the options:
    // each platform's half has a table of the kinds that it makes.
    std::string input = "held";
    std::string output = "pipe";
    std::string error = "pipe";
    Sigpipe sigpipe = Sigpipe::standard;
    Environment environment = Environment::inherited;
    Folder folder_kind = Folder::writable;
    // RLIMIT_NOFILE of 3 and a small RLIMIT_AS (a job's memory limit on
    // Windows).
    bool tight_limits = false;
    // How many copies of the program run at once on the same streams.
    int copies = 1;
    std::size_t limit = 0;
    // The folder, made empty, in which the program runs, and the temporary
    // folder that its environment names, which it must leave empty too,
    // kept as a path: on Windows a narrow string of it is UTF-8, which a
    // path made from a narrow string would read in the ANSI code page.
    std::string folder;
    std::filesystem::path temporary;
    // What runs the program, the program, then its arguments.
    std::vector<std::string> command;
};

// The line that standard input holds, and that the program must leave there.
constexpr std::string_view held_input =
    "a line that the program must leave unread\n";
// The line that a standard output's file holds before the program starts.
constexpr std::string_view earlier_output =
    "a line that was there before the program\n";
// The locales that a changed environment names: one that no system has,
// and one translated, which must be installed.
constexpr std::string_view uninstalled_locale = "xx_XX.UTF-8";
constexpr std::string_view translated_locale = "de_DE.UTF-8";
// What a program that does not end may be waiting for, as a kind of stream
// says.
constexpr const char *open_writer =
    "standard input, a pipe whose writer stays open until the program has "
    "ended";
constexpr const char *at_terminal =
    "input at its terminal, the controlling terminal of its session";
// How long the program may run, and how long whatever it started may go on
// after it has ended.
constexpr std::chrono::seconds run_limit{10};
constexpr std::chrono::seconds linger_limit{2};
// The address space of a case with tight limits: ample for a program that
// prints six lines, not for one that maps or reserves much.
constexpr std::size_t tight_memory = std::size_t{64} << 20;

// What the program did, as its platform's half of case_runner saw it, and
// what its streams' kinds ask case_runner.cpp to check.
struct Outcome {
    // "exit N", or "signal NAME" for a program that a signal ended.
    std::string status;
    // Standard output as it arrived: one element a write, for "records".
    std::vector<std::string> writes;
    std::string error;
    // What a standard input that held held_input still holds.
    std::optional<std::string> input_left;
    // Where the program left the offset of a standard input or output that
    // is a file, and that file's size.
    std::optional<long long> input_offset;
    std::optional<long long> output_offset;
    long long output_size = 0;
    // Each line must come in a write of its own.
    bool records = false;
    // What standard output held before the program, which must stay first.
    std::string output_before;
    // The faults found: those that only the platform's half sees, then those
    // that case_runner.cpp judges alike everywhere.
    std::vector<std::string> faults;
};

// What stops case_runner before it has an outcome: a fault of the test, not
// of the program.
struct Trouble {
    std::string what;
};

[[noreturn]] void fail(std::string what);

// Owns a descriptor or handle of type T, which holds NONE when it owns
// nothing, and lets it go with RELEASE.
template <typename T, T none, void (*release)(T)> class Owned
{
  public:
    Owned() = default;
    explicit Owned(T value) : value_(value)
    {
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&) = delete;
    Owned &operator=(Owned &&) = delete;
    ~Owned()
    {
        reset();
    }

    T get() const
    {
        return value_;
    }
    void reset(T value = none) noexcept
    {
        if (value_ != none) {
            release(value_);
        }
        value_ = value;
    }
    // Gives up the value, which its new owner lets go.
    T release_ownership() noexcept
    {
        return std::exchange(value_, none);
    }

  private:
    T value_ = none;
};

// Reads a stream of the program's with READ, on a thread of its own, so that
// the program never waits on a full pipe; READ gives one element a read (or
// a record, for a stream that keeps them apart) once all its writers have
// gone, and take() gives them, or the trouble that READ met.
class Reader
{
  public:
    explicit Reader(std::function<std::vector<std::string>()> read)
        : thread_([this, read = std::move(read)] {
              try {
                  reads_ = read();
              } catch (const Trouble &trouble) {
                  trouble_ = trouble.what;
              }
              ended_ = true;
          })
    {
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    Reader(Reader &&) = delete;
    Reader &operator=(Reader &&) = delete;
    ~Reader()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool ended() const
    {
        return ended_;
    }
    std::vector<std::string> take()
    {
        thread_.join();
        if (!trouble_.empty()) {
            fail(trouble_);
        }
        return std::move(reads_);
    }

  private:
    std::vector<std::string> reads_;
    std::string trouble_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Sets up the program's streams as OPTIONS says, runs it in its folder,
// and collects what it did. Defined once for each platform.
Outcome run(const Options &options);

// Started as "case_runner --start-limited COMMAND...", case_runner sets the
// tight limits and becomes COMMAND (POSIX).
constexpr std::string_view limited_start = "--start-limited";
int start_limited(char **command);

// Makes case_runner's own standard streams fit to pass on bytes.
bool prepare_streams();

// The fault of a program that had not ended after run_limit, with what it
// may be waiting for (open_writer, at_terminal), if anything.
std::string not_ended(const char *waiting);

// The program's environment, NAME=VALUE each, as OPTIONS asks; INHERITED is
// case_runner's own.
std::vector<std::string>
environment_for(const Options &options,
                const std::vector<std::string> &inherited);

// The fault of COPIES' output that did not split into that many copies of one
// report, or "", and the one copy's lines in FIRST.
std::string split_copies(const std::string &all, int copies,
                         std::string &first);

// The name of a stream kind's option, such as "--stdout=file".
std::string option_name(int stream, const std::string &kind);

} // namespace case_runner

#endif

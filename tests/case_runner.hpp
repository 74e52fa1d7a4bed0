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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace case_runner
{

enum class Input { held, open, file, empty, closed, terminal };
enum class Output {
    pipe,
    file,
    appended,
    records,
    closed,
    full,
    readerless,
    limited,
    terminal
};
enum class Error { pipe, closed, terminal };

struct Options {
    Input input = Input::held;
    Output output = Output::pipe;
    Error error = Error::pipe;
    bool ignore_sigpipe = false;
    std::size_t limit = 0;
    // The folder, made empty, in which the program runs.
    std::string folder;
    // What runs the program, the program, then its arguments.
    std::vector<std::string> command;
};

// The line that standard input holds, and that the program must leave there.
constexpr std::string_view held_input =
    "a line that the program must leave unread\n";
// The line that an appended standard output holds before the program starts.
constexpr std::string_view earlier_output =
    "a line that was there before the program\n";
// How long the program may run, and how long whatever it started may go on
// after it has ended.
constexpr std::chrono::seconds run_limit{10};
constexpr std::chrono::seconds linger_limit{2};

// What the program did, as its platform's half of case_runner saw it.
struct Outcome {
    // "exit N", or "signal NAME" for a program that a signal ended.
    std::string status;
    // Standard output as it arrived: one element a write, for "records".
    std::vector<std::string> writes;
    std::string error;
    // What a standard input that held a line still holds.
    std::string input_left;
    // Where the program left the offset of a standard input or output that
    // is a file, and that file's size.
    std::optional<long long> input_offset;
    std::optional<long long> output_offset;
    long long output_size = 0;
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

// Makes case_runner's own standard streams fit to pass on bytes.
bool prepare_streams();

// The fault of a program that had not ended after run_limit, with what it
// may be waiting for: its terminal, or a standard input whose writer stays
// open.
std::string not_ended(const Options &options, bool at_terminal);

} // namespace case_runner

#endif

// case_runner: starts the program under test with its standard streams set up
// as one case of the table asks, waits for it, and passes on what it wrote.
//
//   case_runner [--stdin=held|empty|closed]
//               [--stdout=pipe|file|records|closed|full|readerless]
//               [--sigpipe=default|ignored] -- PROGRAM [ARGUMENT...]
//
// Standard input:
//   held        a pipe holding a line that must still be there when the
//               program has ended: a read of standard input fails the case
//               (the default)
//   empty       a pipe at its end
//   closed      none at all
// Standard output, whose bytes case_runner writes to its own:
//   pipe        a pipe (the default)
//   file        a new file, copied out when the program has ended
//   records     a stream that keeps each write apart: the case fails unless
//               each line arrived in a write of its own
//   closed      none at all
//   full        /dev/full, which refuses every write (not on Windows)
//   readerless  a pipe whose reader has gone
// SIGPIPE, where there is one, is at its default unless --sigpipe=ignored.
// Standard error is case_runner's own.
//
// The program's exit status, or 128+N when signal N ended it, as a shell
// gives it, is the first line of the file "report" in the current folder, and
// each fault that case_runner found is a line after it. case_runner exits 0
// when it ran the program and found no fault, 1 when it found one and 2 when
// it could not run the program: its own status never carries the program's.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace
{

enum class Input { held, empty, closed };
enum class Output { pipe, file, records, closed, full, readerless };

struct Options {
    Input input = Input::held;
    Output output = Output::pipe;
    bool ignore_sigpipe = false;
    std::vector<std::string> command;
};

constexpr std::string_view held_input =
    "a line that the program must leave unread\n";
constexpr const char *output_file = "stdout";

struct Outcome {
    unsigned long status = 0;
    // Standard output as it arrived: one element a write, for "records".
    std::vector<std::string> writes;
    std::string input_left;
};

// What stops case_runner before it has a result.
struct Trouble {
    std::string what;
};

[[noreturn]] void fail(std::string what)
{
    throw Trouble{std::move(what)};
}

// The words of the options, and what they set.
constexpr std::pair<std::string_view, Input> inputs[] = {
    {"held", Input::held}, {"empty", Input::empty}, {"closed", Input::closed}};
constexpr std::pair<std::string_view, Output> outputs[] = {
    {"pipe", Output::pipe},       {"file", Output::file},
    {"records", Output::records}, {"closed", Output::closed},
    {"full", Output::full},       {"readerless", Output::readerless}};
constexpr std::pair<std::string_view, bool> sigpipes[] = {{"default", false},
                                                          {"ignored", true}};

// Whether ARG is the option NAME; if it is, sets TARGET to what its value
// means among VALUES.
template <typename T, std::size_t N>
bool take_option(std::string_view name,
                 const std::pair<std::string_view, T> (&values)[N],
                 std::string_view arg, T &target)
{
    if (arg.substr(0, name.size()) != name) {
        return false;
    }
    for (const auto &[word, meaning] : values) {
        if (word == arg.substr(name.size())) {
            target = meaning;
            return true;
        }
    }
    fail("unknown value: " + std::string(arg));
}

Options parse(int argc, char **argv)
{
    Options options;
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view arg = argv[i];
        if (!take_option("--stdin=", inputs, arg, options.input) &&
            !take_option("--stdout=", outputs, arg, options.output) &&
            !take_option("--sigpipe=", sigpipes, arg, options.ignore_sigpipe)) {
            fail("unknown option: " + std::string(arg));
        }
    }
    for (++i; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        fail("no program to run: case_runner [OPTION...] -- PROGRAM "
             "[ARGUMENT...]");
    }
    return options;
}

std::string read_file(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        fail(std::string("cannot read the file ") + name);
    }
    std::ostringstream text;
    // Of an empty file, this sets text's failbit and leaves it empty.
    text << in.rdbuf();
    return text.str();
}

// Owns a handle of type T, which holds NONE when it owns nothing, and lets it
// go with RELEASE.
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

  private:
    T value_ = none;
};

std::string joined(const std::vector<std::string> &pieces)
{
    std::string all;
    for (const std::string &piece : pieces) {
        all += piece;
    }
    return all;
}

#ifdef _WIN32

[[noreturn]] void fail_windows(const std::string &what)
{
    fail(what + " failed with Windows error " + std::to_string(GetLastError()));
}

void close_handle(HANDLE handle)
{
    CloseHandle(handle);
}
using Handle = Owned<HANDLE, nullptr, close_handle>;

// HANDLE, unless it is INVALID_HANDLE_VALUE, as what WHAT opened.
HANDLE opened(HANDLE handle, const char *what)
{
    if (handle == INVALID_HANDLE_VALUE) {
        fail_windows(what);
    }
    return handle;
}

// Lets a child process inherit HANDLE.
void share(const Handle &handle)
{
    if (SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT,
                             HANDLE_FLAG_INHERIT) == 0) {
        fail_windows("SetHandleInformation");
    }
}

void make_pipe(Handle &read_end, Handle &write_end)
{
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (CreatePipe(&read_handle, &write_handle, nullptr, 0) == 0) {
        fail_windows("CreatePipe");
    }
    read_end.reset(read_handle);
    write_end.reset(write_handle);
}

// Reads from HANDLE until its writers have gone: one element a message of a
// message-mode pipe, else one element a read.
std::vector<std::string> read_to_end(HANDLE handle)
{
    std::vector<std::string> reads;
    std::string message;
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        const BOOL ok =
            ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                     &got, nullptr);
        const DWORD error = ok != 0 ? ERROR_SUCCESS : GetLastError();
        message.append(buffer.data(), got);
        if (error == ERROR_MORE_DATA) {
            continue;
        }
        if (!message.empty()) {
            reads.push_back(std::move(message));
            message.clear();
        }
        if (error == ERROR_BROKEN_PIPE || (ok != 0 && got == 0)) {
            return reads;
        }
        if (error != ERROR_SUCCESS) {
            fail_windows("ReadFile");
        }
    }
}

// Quotes ARG for the command line so that the C runtime reads it back as it
// is: backslashes are doubled only before a quote.
void append_argument(std::string &line, const std::string &arg)
{
    if (!line.empty()) {
        line += ' ';
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        line += c;
        backslashes = 0;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

Outcome run(const Options &options)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;

    Handle input_read;
    Handle input_write;
    if (options.input != Input::closed) {
        make_pipe(input_read, input_write);
        DWORD written = 0;
        if (options.input == Input::held &&
            WriteFile(input_write.get(), held_input.data(),
                      static_cast<DWORD>(held_input.size()), &written,
                      nullptr) == 0) {
            fail_windows("WriteFile");
        }
        input_write.reset();
        share(input_read);
        startup.hStdInput = input_read.get();
    }

    Handle output_read;
    Handle output_write;
    switch (options.output) {
    case Output::pipe:
    case Output::readerless:
        make_pipe(output_read, output_write);
        if (options.output == Output::readerless) {
            output_read.reset();
        }
        break;
    case Output::records: {
        const std::string name = "\\\\.\\pipe\\parity_report-case_runner-" +
                                 std::to_string(GetCurrentProcessId());
        output_read.reset(
            opened(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE |
                                        PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    1, 65536, 65536, 0, nullptr),
                   "CreateNamedPipe"));
        output_write.reset(
            opened(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr),
                   "CreateFile of a named pipe"));
        break;
    }
    case Output::file:
        output_write.reset(opened(
            CreateFileA(output_file, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            "CreateFile"));
        break;
    case Output::full:
        fail("Windows has no device that refuses every write: --stdout=full");
    case Output::closed:
        break;
    }
    if (output_write.get() != nullptr) {
        share(output_write);
        startup.hStdOutput = output_write.get();
    }
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (startup.hStdError != nullptr &&
        startup.hStdError != INVALID_HANDLE_VALUE) {
        SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT,
                             HANDLE_FLAG_INHERIT);
    }

    // The search for the program takes its path in Windows' own form.
    std::string program = options.command.front();
    for (char &c : program) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::string line;
    append_argument(line, program);
    for (std::size_t i = 1; i < options.command.size(); ++i) {
        append_argument(line, options.command[i]);
    }
    PROCESS_INFORMATION started{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &started) == 0) {
        fail_windows("CreateProcess of " + line);
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // From here the program holds the only writer of its standard output.
    output_write.reset();

    Outcome outcome;
    if (output_read.get() != nullptr) {
        outcome.writes = read_to_end(output_read.get());
    }
    DWORD status = 0;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        GetExitCodeProcess(process.get(), &status) == 0) {
        fail_windows("waiting for the program");
    }
    outcome.status = status;
    if (options.output == Output::file) {
        outcome.writes.push_back(read_file(output_file));
    }
    if (input_read.get() != nullptr) {
        outcome.input_left = joined(read_to_end(input_read.get()));
    }
    return outcome;
}

// The program's output is passed on as bytes, with no line ends added.
bool prepare_streams()
{
    return _setmode(_fileno(stdout), _O_BINARY) != -1;
}

#else

[[noreturn]] void fail_errno(const std::string &what)
{
    fail(what + " failed: " + std::strerror(errno));
}

void close_fd(int fd)
{
    close(fd);
}
using Fd = Owned<int, -1, close_fd>;

// Gives FD, which the program that posix_spawn starts does not inherit, to
// OWNER.
void take(Fd &owner, int fd)
{
    owner.reset(fd);
    if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        fail_errno("opening a file");
    }
}

void make_pipe(Fd &read_end, Fd &write_end)
{
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) {
        fail_errno("pipe");
    }
    take(read_end, fds[0]);
    take(write_end, fds[1]);
}

// Reads FD until its end: one element a read.
std::vector<std::string> read_to_end(int fd)
{
    std::vector<std::string> reads;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            reads.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            return reads;
        } else if (errno != EINTR) {
            fail_errno("read");
        }
    }
}

// Takes the records that have come to FD, without waiting for more.
std::vector<std::string> take_records(int fd)
{
    std::vector<std::string> records;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got =
            recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0) {
            records.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            return records;
        } else if (errno != EINTR) {
            fail_errno("recv");
        }
    }
}

// Fails unless a posix_spawn call, which returns its error, succeeded.
void check_spawn(int result, const char *what)
{
    if (result != 0) {
        errno = result;
        fail_errno(what);
    }
}

// A posix_spawn object (file actions, attributes), made with INIT and freed
// with DESTROY when done.
template <typename T, int (*init)(T *), int (*destroy)(T *)> class Spawning
{
  public:
    Spawning()
    {
        check_spawn(init(&value_), "making posix_spawn's settings");
    }
    Spawning(const Spawning &) = delete;
    Spawning &operator=(const Spawning &) = delete;
    Spawning(Spawning &&) = delete;
    Spawning &operator=(Spawning &&) = delete;
    ~Spawning()
    {
        destroy(&value_);
    }

    T *get()
    {
        return &value_;
    }

  private:
    T value_{};
};
using FileActions =
    Spawning<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
             posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    Spawning<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

Outcome run(const Options &options)
{
    FileActions actions;

    Fd input_read;
    Fd input_write;
    if (options.input == Input::closed) {
        check_spawn(
            posix_spawn_file_actions_addclose(actions.get(), STDIN_FILENO),
            "setting up the program's streams");
    } else {
        make_pipe(input_read, input_write);
        if (options.input == Input::held &&
            write(input_write.get(), held_input.data(), held_input.size()) !=
                static_cast<ssize_t>(held_input.size())) {
            fail_errno("write");
        }
        input_write.reset();
        check_spawn(posix_spawn_file_actions_adddup2(
                        actions.get(), input_read.get(), STDIN_FILENO),
                    "setting up the program's streams");
    }

    Fd output_read;
    Fd output_write;
    switch (options.output) {
    case Output::pipe:
    case Output::readerless:
        make_pipe(output_read, output_write);
        if (options.output == Output::readerless) {
            output_read.reset();
        }
        break;
    case Output::records: {
        // macOS refuses SOCK_SEQPACKET for local sockets; a datagram pair
        // keeps the writes apart as well.
#ifdef __APPLE__
        const int type = SOCK_DGRAM;
#else
        const int type = SOCK_SEQPACKET;
#endif
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, type, 0, fds) != 0) {
            fail_errno("socketpair");
        }
        take(output_read, fds[0]);
        take(output_write, fds[1]);
        break;
    }
    case Output::file:
        take(output_write,
             open(output_file, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        break;
    case Output::full:
        check_spawn(posix_spawn_file_actions_addopen(
                        actions.get(), STDOUT_FILENO, "/dev/full", O_WRONLY, 0),
                    "setting up the program's streams");
        break;
    case Output::closed:
        check_spawn(
            posix_spawn_file_actions_addclose(actions.get(), STDOUT_FILENO),
            "setting up the program's streams");
        break;
    }
    if (output_write.get() >= 0) {
        check_spawn(posix_spawn_file_actions_adddup2(
                        actions.get(), output_write.get(), STDOUT_FILENO),
                    "setting up the program's streams");
    }

    // The program starts with no signal blocked and SIGPIPE at its default,
    // whatever case_runner was given, unless the case ignores it; an ignored
    // signal stays ignored in the program that posix_spawn starts.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (options.ignore_sigpipe) {
        if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            fail_errno("ignoring SIGPIPE");
        }
    } else {
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char *> argv;
    for (const std::string &arg : options.command) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], actions.get(),
                                     attributes.get(), argv.data(), environ);
    if (spawned != 0) {
        errno = spawned;
        fail_errno("starting " + options.command.front());
    }
    // From here the program holds the only writer of its standard output.
    output_write.reset();

    Outcome outcome;
    if (options.output == Output::pipe) {
        outcome.writes = read_to_end(output_read.get());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail_errno("waitpid");
        }
    }
    if (WIFEXITED(status)) {
        outcome.status = static_cast<unsigned long>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        outcome.status = 128UL + static_cast<unsigned long>(WTERMSIG(status));
    }
    if (options.output == Output::records) {
        outcome.writes = take_records(output_read.get());
    } else if (options.output == Output::file) {
        outcome.writes.push_back(read_file(output_file));
    }
    if (input_read.get() >= 0) {
        outcome.input_left = joined(read_to_end(input_read.get()));
    }
    return outcome;
}

// A closed standard stream of case_runner's own would be the next file that
// it opens, and so be taken for one of the program's.
bool prepare_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

#endif

// The faults of the program that case_runner sees and the table cannot.
std::vector<std::string> faults(const Options &options, const Outcome &outcome)
{
    std::vector<std::string> found;
    if (options.input == Input::held && outcome.input_left != held_input) {
        found.push_back("the program read standard input: of " +
                        std::to_string(held_input.size()) + " bytes, it left " +
                        std::to_string(outcome.input_left.size()));
    }
    if (options.output == Output::records) {
        std::size_t lines = 0;
        bool apart = true;
        for (const std::string &write : outcome.writes) {
            const auto ends = static_cast<std::size_t>(
                std::count(write.begin(), write.end(), '\n'));
            lines += ends;
            apart = apart && ends == 1 && write.back() == '\n';
        }
        if (!apart) {
            std::string each;
            for (const std::string &write : outcome.writes) {
                each += " \"";
                for (const char c : write) {
                    each += c == '\n'   ? std::string("\\n")
                            : c == '\r' ? std::string("\\r")
                                        : std::string(1, c);
                }
                each += '"';
            }
            found.push_back(std::to_string(lines) + " lines went out in " +
                            std::to_string(outcome.writes.size()) +
                            " writes, not one a line:" + each);
        }
    }
    return found;
}

int run_case(int argc, char **argv, std::ofstream &report)
{
    try {
        const Options options = parse(argc, argv);
        const Outcome outcome = run(options);
        for (const std::string &write : outcome.writes) {
            if (std::fwrite(write.data(), 1, write.size(), stdout) !=
                write.size()) {
                fail("cannot pass on the program's standard output");
            }
        }
        if (std::fflush(stdout) != 0) {
            fail("cannot pass on the program's standard output");
        }
        report << outcome.status << '\n';
        const std::vector<std::string> found = faults(options, outcome);
        for (const std::string &fault : found) {
            report << fault << '\n';
        }
        return found.empty() ? 0 : 1;
    } catch (const Trouble &trouble) {
        report << "case_runner: " << trouble.what << '\n';
    } catch (const std::exception &error) {
        report << "case_runner: " << error.what() << '\n';
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (!prepare_streams()) {
        (void)std::fputs(
            "case_runner: cannot set up its own standard streams\n", stderr);
        return 2;
    }
    std::ofstream report("report", std::ios::binary | std::ios::trunc);
    if (!report) {
        (void)std::fputs("case_runner: cannot write the file \"report\"\n",
                         stderr);
        return 2;
    }
    const int result = run_case(argc, argv, report);
    report.close();
    return report ? result : 2;
}

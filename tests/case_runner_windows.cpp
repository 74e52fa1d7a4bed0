// case_runner on Windows: sets up the program's standard handles, starts it
// in a job, with no console, waits for it and for whatever it started, and
// collects what it did.

#include "case_runner.hpp"

#include <algorithm>
#include <fcntl.h>
#include <io.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace case_runner
{
namespace
{

// The system's own words for the error CODE.
std::string system_text(DWORD code)
{
    char *text = nullptr;
    const DWORD size = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string words =
        size > 0 && text != nullptr
            ? std::string(text, size)
            : std::string("an error the system has no text for");
    LocalFree(text);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' ||
                              words.back() == ' ' || words.back() == '.')) {
        words.pop_back();
    }
    return words;
}

[[noreturn]] void fail_windows(const std::string &what)
{
    const DWORD code = GetLastError();
    fail(what + " failed: " + system_text(code) + " (Windows error " +
         std::to_string(code) + ")");
}

void close_handle(HANDLE handle)
{
    CloseHandle(handle);
}
using Handle = Owned<HANDLE, nullptr, close_handle>;

// HANDLE, unless it is INVALID_HANDLE_VALUE, as what WHAT opened.
HANDLE opened(HANDLE handle, const std::string &what)
{
    if (handle == INVALID_HANDLE_VALUE) {
        fail_windows(what);
    }
    return handle;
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

void write_all(HANDLE handle, std::string_view bytes)
{
    DWORD written = 0;
    if (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                  &written, nullptr) == 0 ||
        written != bytes.size()) {
        fail_windows("WriteFile");
    }
}

// A file in case_runner's folder, out of the program's, that holds BYTES,
// that nothing else may open, and that goes when its last handle closes: the
// program can reach it only through the handle it is given. It is left at
// its end, as a Command Prompt's >> leaves it, unless AT_START.
void make_file(Handle &file, std::string_view bytes, bool at_start,
               const char *name)
{
    file.reset(opened(
        CreateFileA(
            name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr),
        std::string("CreateFile of ") + name));
    if (!bytes.empty()) {
        write_all(file.get(), bytes);
    }
    if (at_start && SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr,
                                     FILE_BEGIN) == 0) {
        fail_windows("SetFilePointerEx");
    }
}

// The whole of the file HANDLE, read from its start.
std::string file_bytes(HANDLE handle)
{
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_BEGIN) == 0) {
        fail_windows("SetFilePointerEx");
    }
    std::string bytes;
    std::vector<char> buffer(65536);
    for (;;) {
        DWORD got = 0;
        if (ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                     &got, nullptr) == 0) {
            fail_windows("ReadFile");
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer.data(), got);
    }
}

// The offset of the file HANDLE.
long long offset_of(HANDLE handle)
{
    LARGE_INTEGER offset{};
    if (SetFilePointerEx(handle, LARGE_INTEGER{}, &offset, FILE_CURRENT) == 0) {
        fail_windows("SetFilePointerEx");
    }
    return offset.QuadPart;
}

// A named pipe of its own for the program's standard output: in message
// mode, or in byte mode with BUFFER bytes of buffer.
void make_named_pipe(bool messages, DWORD buffer, Handle &read_end,
                     Handle &write_end)
{
    const std::string name = "\\\\.\\pipe\\parity_report-case_runner-" +
                             std::to_string(GetCurrentProcessId());
    const DWORD mode = messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    read_end.reset(
        opened(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                                mode | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                1, buffer, buffer, 0, nullptr),
               "CreateNamedPipe"));
    write_end.reset(opened(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, 0, nullptr),
                           "CreateFile of a named pipe"));
}

// Reads from HANDLE until its writers have gone, or until it has read LIMIT
// bytes: one element a message of a message-mode pipe, else one element a
// read.
std::vector<std::string> read_to_end(HANDLE handle,
                                     std::size_t limit = std::string::npos)
{
    std::vector<std::string> reads;
    std::string message;
    std::size_t total = 0;
    std::vector<char> buffer(65536);
    while (total < limit) {
        DWORD got = 0;
        const auto wanted =
            static_cast<DWORD>(std::min(buffer.size(), limit - total));
        const BOOL ok = ReadFile(handle, buffer.data(), wanted, &got, nullptr);
        const DWORD error = ok != 0 ? ERROR_SUCCESS : GetLastError();
        message.append(buffer.data(), got);
        total += got;
        if (error == ERROR_MORE_DATA) {
            continue;
        }
        if (!message.empty()) {
            reads.push_back(std::move(message));
            message.clear();
        }
        if (error == ERROR_BROKEN_PIPE || (ok != 0 && got == 0)) {
            break;
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            fail_windows("ReadFile");
        }
    }
    return reads;
}

// Waits until a write to the unbuffered pipe HANDLE is waiting to be read,
// or the PROGRAM has ended, so that leaving then fails that very write.
void await_next_write(HANDLE handle, const PROCESS_INFORMATION &program)
{
    for (;;) {
        DWORD waiting = 0;
        if (PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr) ==
                0 ||
            waiting > 0) {
            return;
        }
        if (WaitForSingleObject(program.hProcess, 1) != WAIT_TIMEOUT) {
            return;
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

// The attributes of the program's process: the only handles that it
// inherits.
class Attributes
{
  public:
    explicit Attributes(std::vector<HANDLE> handles)
        : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (InitializeProcThreadAttributeList(list_, 1, 0, &size) == 0) {
            fail_windows("InitializeProcThreadAttributeList");
        }
        if (UpdateProcThreadAttribute(
                list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                handles_.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
            DeleteProcThreadAttributeList(list_);
            fail_windows("UpdateProcThreadAttribute");
        }
    }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;
    Attributes(Attributes &&) = delete;
    Attributes &operator=(Attributes &&) = delete;
    ~Attributes()
    {
        DeleteProcThreadAttributeList(list_);
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const
    {
        return list_;
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// How many processes of JOB are running.
DWORD active_processes(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                  &accounting, sizeof accounting,
                                  nullptr) == 0) {
        fail_windows("QueryInformationJobObject");
    }
    return accounting.ActiveProcesses;
}

// The processes running in JOB, each with its program's name.
std::string processes_in(HANDLE job)
{
    struct List {
        JOBOBJECT_BASIC_PROCESS_ID_LIST header;
        ULONG_PTR more[63];
    } list{};
    list.header.NumberOfAssignedProcesses = 64;
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list,
                                  sizeof list, nullptr) == 0) {
        return "";
    }
    std::string all;
    for (DWORD i = 0; i < list.header.NumberOfProcessIdsInList && i < 64; ++i) {
        const auto id = static_cast<DWORD>(i == 0 ? list.header.ProcessIdList[0]
                                                  : list.more[i - 1]);
        std::string name = "?";
        const Handle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        char path[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (process.get() != nullptr &&
            QueryFullProcessImageNameA(process.get(), 0, path, &size) != 0) {
            name = std::string(path, size);
            name = name.substr(name.find_last_of("\\/") + 1);
        }
        all += std::string(all.empty() ? "" : "; ") + "process " +
               std::to_string(id) + " (" + name + ")";
    }
    return all;
}

[[noreturn]] void not_made(const std::string &option)
{
    fail("this kind of stream is not made on Windows: " + option);
}

} // namespace

Outcome run(const Options &options)
{
    // Made before the job, so that whatever stops case_runner ends the
    // program first and the readers reach their ends.
    std::optional<Reader> output_reader;
    std::optional<Reader> error_reader;
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;

    Handle input;
    Handle input_writer;
    switch (options.input) {
    case Input::held:
    case Input::open:
    case Input::empty:
        make_pipe(input, input_writer);
        if (options.input != Input::empty) {
            write_all(input_writer.get(), held_input);
        }
        if (options.input != Input::open) {
            input_writer.reset();
        }
        break;
    case Input::file:
        make_file(input, held_input, true, "stdin.file");
        break;
    case Input::terminal:
        not_made("--stdin=terminal");
    case Input::closed:
        break;
    }
    startup.StartupInfo.hStdInput = input.get();

    Handle output_read;
    Handle output;
    switch (options.output) {
    case Output::pipe:
    case Output::readerless:
        make_pipe(output_read, output);
        if (options.output == Output::readerless) {
            output_read.reset();
        }
        break;
    case Output::records:
        make_named_pipe(true, 65536, output_read, output);
        break;
    case Output::limited:
        // With no buffer, each write waits until it has been read.
        make_named_pipe(false, 0, output_read, output);
        break;
    case Output::file:
        make_file(output, "", false, "stdout.file");
        break;
    case Output::appended:
        make_file(output, earlier_output, false, "stdout.file");
        break;
    case Output::full:
        not_made("--stdout=full");
    case Output::terminal:
        not_made("--stdout=terminal");
    case Output::closed:
        break;
    }
    startup.StartupInfo.hStdOutput = output.get();

    Handle error_read;
    Handle error;
    switch (options.error) {
    case Error::pipe:
        make_pipe(error_read, error);
        break;
    case Error::terminal:
        not_made("--stderr=terminal");
    case Error::closed:
        break;
    }
    startup.StartupInfo.hStdError = error.get();

    // The program inherits its standard handles and no other: not
    // case_runner's own, nor anything else that case_runner opens.
    std::vector<HANDLE> inherited;
    for (HANDLE handle :
         {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
          startup.StartupInfo.hStdError}) {
        if (handle != nullptr) {
            if (SetHandleInformation(handle, HANDLE_FLAG_INHERIT,
                                     HANDLE_FLAG_INHERIT) == 0) {
                fail_windows("SetHandleInformation");
            }
            inherited.push_back(handle);
        }
    }
    const bool inherits = !inherited.empty();
    // A program that crashes ends there, with its exception's code, and
    // starts no crash dialog or debugger: the program inherits this mode.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // No console: a program that would wait for a key at the developer's
    // console cannot.
    DWORD flags = CREATE_SUSPENDED | DETACHED_PROCESS;
    std::optional<Attributes> attributes;
    if (inherits) {
        startup.lpAttributeList = attributes.emplace(inherited).get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // A job that holds the program and whatever it starts, and ends them
    // when case_runner ends, whatever ends it.
    const Handle job(CreateJobObjectA(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job.get() == nullptr ||
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                &limits, sizeof limits) == 0) {
        fail_windows("making a job object");
    }

    // The search for the program takes its path in Windows' own form, from
    // the program's folder, case_runner's own from here.
    std::string program = options.command.front();
    std::replace(program.begin(), program.end(), '/', '\\');
    std::string line;
    append_argument(line, program);
    for (std::size_t i = 1; i < options.command.size(); ++i) {
        append_argument(line, options.command[i]);
    }
    if (SetCurrentDirectoryA(options.folder.c_str()) == 0) {
        fail_windows("SetCurrentDirectory to " + options.folder);
    }
    PROCESS_INFORMATION started{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr,
                       inherits ? TRUE : FALSE, flags, nullptr, nullptr,
                       &startup.StartupInfo, &started) == 0) {
        fail_windows("CreateProcess of " + line.substr(0, 200));
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    if (AssignProcessToJobObject(job.get(), process.get()) == 0) {
        TerminateProcess(process.get(), 1);
        fail_windows("AssignProcessToJobObject");
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        TerminateProcess(process.get(), 1);
        fail_windows("ResumeThread");
    }

    // From here the program holds the only writers of its pipes; the files
    // case_runner keeps, to read their offsets and bytes afterwards.
    const bool output_file =
        options.output == Output::file || options.output == Output::appended;
    if (!output_file) {
        output.reset();
    }
    error.reset();
    if (options.output == Output::limited) {
        HANDLE pipe = output_read.release_ownership();
        const std::size_t limit = options.limit;
        output_reader.emplace([pipe, started, limit] {
            const Handle owned(pipe);
            std::vector<std::string> reads = read_to_end(pipe, limit);
            await_next_write(pipe, started);
            return reads;
        });
    } else if (output_read.get() != nullptr) {
        HANDLE pipe = output_read.get();
        output_reader.emplace([pipe] { return read_to_end(pipe); });
    }
    if (error_read.get() != nullptr) {
        HANDLE pipe = error_read.get();
        error_reader.emplace([pipe] { return read_to_end(pipe); });
    }

    Outcome outcome;
    const auto run_ms =
        static_cast<DWORD>(std::chrono::milliseconds(run_limit).count());
    DWORD waited = WaitForSingleObject(process.get(), run_ms);
    if (waited == WAIT_TIMEOUT) {
        outcome.faults.push_back(not_ended(options, false));
        TerminateProcess(process.get(), 1);
        waited = WaitForSingleObject(process.get(), INFINITE);
    }
    DWORD status = 0;
    if (waited != WAIT_OBJECT_0 ||
        GetExitCodeProcess(process.get(), &status) == 0) {
        fail_windows("waiting for the program");
    }
    outcome.status = "exit " + std::to_string(status);

    // Whatever the program started and left running, the job still counts:
    // it may go on for a moment, and is then ended.
    if (active_processes(job.get()) > 0) {
        const std::string left = processes_in(job.get());
        Sleep(100);
        std::string held;
        if (output_reader && options.output != Output::limited &&
            !output_reader->ended()) {
            held = "standard output";
        }
        if (error_reader && !error_reader->ended()) {
            held += std::string(held.empty() ? "" : " and ") + "standard error";
        }
        const auto linger_ms =
            static_cast<DWORD>(std::chrono::milliseconds(linger_limit).count());
        const ULONGLONG deadline = GetTickCount64() + linger_ms;
        while (active_processes(job.get()) > 0 && GetTickCount64() < deadline) {
            Sleep(5);
        }
        TerminateJobObject(job.get(), 1);
        outcome.faults.push_back(
            "the program left a process running after it ended: " +
            (left.empty() ? "one in its job" : left) +
            (held.empty() ? "" : ", which held " + held));
    }

    if (options.input == Input::file) {
        outcome.input_offset = offset_of(input.get());
        outcome.input_left = file_bytes(input.get());
    }
    if (output_file) {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(output.get(), &size) == 0) {
            fail_windows("GetFileSizeEx");
        }
        outcome.output_offset = offset_of(output.get());
        outcome.output_size = size.QuadPart;
        outcome.writes.push_back(file_bytes(output.get()));
    }
    input_writer.reset();
    if (options.input == Input::held || options.input == Input::open) {
        for (const std::string &read : read_to_end(input.get())) {
            outcome.input_left += read;
        }
    }
    if (output_reader) {
        outcome.writes = output_reader->take();
    }
    if (error_reader) {
        for (const std::string &read : error_reader->take()) {
            outcome.error += read;
        }
    }
    return outcome;
}

// The program's output is passed on as bytes, with no line ends added.
bool prepare_streams()
{
    return _setmode(_fileno(stdout), _O_BINARY) != -1;
}

} // namespace case_runner

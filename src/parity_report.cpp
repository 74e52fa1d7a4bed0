// parity_report: prints a heading and, for each of five fixed numbers, a line
// that says whether it is odd or even.
//
// Every line is ended with std::endl, so it has reached standard output before
// the next one is begun. If a write fails, the stream stops writing, and the
// program says so on standard error and exits with status 1 instead of
// claiming success for a report that never arrived.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

int main()
{
    const std::int32_t numbers[] = {5, 4, 9, 6, 7};

    // Cleared before each line so that a failure without a cause of its own
    // is not blamed on a stale errno left by an earlier, successful call.
    errno = 0;
    std::cout << "Is it odd or even?" << std::endl;

    std::int32_t line = 1;
    for (const std::int32_t number : numbers) {
        if (!std::cout) {
            break;
        }
        errno = 0;
        // The lowest bit, not number % 2 == 1, which is false for a negative
        // odd number.
        std::cout << '[' << line << "] Number " << number << " is "
                  << ((number & 1) != 0 ? "odd" : "even") << std::endl;
        ++line;
    }

    if (!std::cout) {
        const int cause = errno;
        std::cerr << "parity_report: write error";
        if (cause != 0) {
            std::cerr << ": " << std::strerror(cause);
        }
        std::cerr << std::endl;
        return 1;
    }
    return 0;
}

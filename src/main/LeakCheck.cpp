#include "main/LeakCheck.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#endif

namespace LeakCheck {

#if defined(__SANITIZE_ADDRESS__)

namespace {

int threadCount()
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? -1 : count;
}

// Waits until the number of threads has held still for a while (the ones told to end
// are gone), a second at most.
void letEndingThreadsGo()
{
    using namespace std::chrono_literals;
    constexpr auto poll = 5ms;
    constexpr int stillPolls = 10;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    int last = threadCount();
    int still = 0;
    while (still < stillPolls && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
        const int now = threadCount();
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

} // namespace

void runBeforeExit()
{
    letEndingThreadsGo();
    // Reports and ends the process with the sanitiser's exit code on a leak; afterwards
    // the check at exit is off.
    __lsan_do_leak_check();
}

#else

void runBeforeExit()
{
}

#endif

} // namespace LeakCheck

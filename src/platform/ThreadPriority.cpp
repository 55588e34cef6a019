#include "platform/ThreadPriority.h"

#if defined(Q_OS_LINUX) || defined(__linux__)
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#define VELMORA_THREAD_NICE 1
#endif

namespace ThreadPriority {

int currentNice()
{
#ifdef VELMORA_THREAD_NICE
    // On Linux a nice value belongs to the thread, addressed by its id.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    return errno == 0 ? nice : 0;
#else
    return 0;
#endif
}

void lowerCurrentThread()
{
#ifdef VELMORA_THREAD_NICE
    if (currentNice() < backgroundNice)
        setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), backgroundNice);
#endif
}

} // namespace ThreadPriority

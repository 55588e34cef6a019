#include "platform/TerminationSignals.h"

#include "utils/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace TerminationSignals {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 until install() succeeded.
volatile sig_atomic_t writeEnd = -1;

void onSignal(int number)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Non-blocking: a full pipe already holds a quit request.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

QString signalName(int number)
{
    switch (number) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QString::number(number);
    }
}

} // namespace

bool install()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || writeEnd >= 0)
        return writeEnd >= 0;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::print(QStringLiteral("⚠️ 无法监听结束信号: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int readEnd = ends[0];
    writeEnd = ends[1];

    auto *notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, [readEnd]() {
        unsigned char byte = 0;
        bool received = false;
        while (::read(readEnd, &byte, 1) == 1) {
            received = true;
            Log::print(QStringLiteral("👋 收到结束信号 %1，正常退出").arg(signalName(byte)));
        }
        // exit() leaves every running event loop, a modal dialog's too.
        if (received)
            QCoreApplication::exit(0);
    });

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second signal of the kind takes its default action, should the
    // ending hang. SA_RESTART: calls it interrupts go on.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    bool allSet = true;
    for (const int number : handledSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            Log::print(QStringLiteral("⚠️ 无法监听结束信号 %1: %2")
                           .arg(signalName(number), QString::fromLocal8Bit(std::strerror(errno))));
            allSet = false;
        }
    }
    return allSet;
}

} // namespace TerminationSignals

/*
 * Reads the process's memory from Linux's /proc, times event loop gaps and drives a benchmark run
 * from argument parsing to clean-up. runInOwnDataDirectory wraps runBenchmarks with the test
 * environment and a Qt application. Both relay() and the end of runBenchmarks work on one shared
 * relay, so it lives across benchmarks and is stopped after the last.
 */
#include "support/BenchSupport.h"

#include "platform/Preferences.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"
#include "theme/AppTheme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace Bench {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // size resident shared text lib data dt, in pages.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    bool ok = false;
    // With fewer than two fields, ok stays false and the result is -1, not a zero reading. With
    // 4096-byte pages, a count of 2500 gives 10,240,000 bytes.
    const qint64 pages = fields.size() > 1 ? fields.at(1).toLongLong(&ok) : 0;
    return ok ? pages * sysconf(_SC_PAGESIZE) : -1;
}

qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The figure is in kB after padding: "VmHWM:   2048 kB" is cut to "2048 kB", then to 2048,
        // and gives 2,097,152 bytes.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong() * 1024;
    }
    return -1;
}

bool resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Sorts its own copy, so callers keep their run order, which pairing samples by index relies on.
// For 4, 1, 3, 2 the middle index is 2 and the result (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void runEventLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct StallMeter::Ticks
{
    QTimer timer;
    QElapsedTimer sinceLast;
    qint64 longestNs = 0;

    void note() { longestNs = std::max(longestNs, sinceLast.nsecsElapsed()); }
};

StallMeter::StallMeter(int tickMs)
    : m_ticks(std::make_unique<Ticks>())
{
    m_ticks->timer.setTimerType(Qt::PreciseTimer);
    m_ticks->timer.setInterval(tickMs);
    // The lambda holds the heap address of Ticks, and the connection ends with the timer inside
    // that same object.
    Ticks *ticks = m_ticks.get();
    QObject::connect(&ticks->timer, &QTimer::timeout, &ticks->timer, [ticks]() {
        ticks->note();
        ticks->sinceLast.restart();
    });
}

// Defined here because unique_ptr needs the complete Ticks to delete it.
StallMeter::~StallMeter() = default;

void StallMeter::start()
{
    m_ticks->longestNs = 0;
    m_ticks->sinceLast.start();
    m_ticks->timer.start();
}

// Needs start() first, as sinceLast has no valid reading before it.
double StallMeter::stopMs()
{
    // The gap since the last tick counts too: a stall may last until the very end.
    m_ticks->note();
    m_ticks->timer.stop();
    return double(m_ticks->longestNs) / 1e6;
}

RelayFixture &relay(const std::function<void(RelayFixture &)> &setUp)
{
    RelayFixture &fixture = RelayFixture::shared();
    // A failed start is remembered too, so later calls do not retry. setUp must use the fixture it
    // is handed: calling relay() from it would re-enter this initialisation.
    static const bool started = [&] {
        if (!fixture.start()) {
            std::fprintf(stderr, "relay: %s\n", qPrintable(fixture.lastError()));
            return false;
        }
        if (setUp)
            setUp(fixture);
        return true;
    }();
    Q_UNUSED(started);
    return fixture;
}

int runBenchmarks(int &argc, char **argv, Table table)
{
    // The arguments first: --help prints its usage on standard output.
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so what remains is unrecognised.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (table == Table::standardError && !std::freopen("/dev/null", "w", stdout))
        return 1;
    if (table == Table::standardError) {
        benchmark::ConsoleReporter reporter;
        reporter.SetOutputStream(&std::cerr);
        reporter.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    RelayFixture::stopShared();
    return 0;
}

int runInOwnDataDirectory(int &argc, char **argv, Application application)
{
    TestEnvironment::prepareBeforeApplication();
    std::unique_ptr<QCoreApplication> app;
    // Qt removes its own options from argc and argv here, before runBenchmarks could reject them.
    if (application == Application::widgets)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    TestEnvironment::prepareAfterApplication();
    if (auto *widgets = qobject_cast<QApplication *>(app.get()))
        AppTheme::apply(*widgets);
    const int code = runBenchmarks(argc, argv, Table::standardError);
    // Nothing may be written into the data directory after it is gone.
    Preferences::instance().flush();
    TestEnvironment::cleanup();
    return code;
}

} // namespace Bench

#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

class RelayFixture;

// What every bench binary needs besides its own measurements: the process's resident
// memory, medians, the event loop's stalls, the loopback relay and the run itself.
namespace Bench {

constexpr double bytesPerMiB = 1024.0 * 1024.0;

// This process's resident memory in bytes (the kernel's count in /proc/self/statm, the
// same as VmRSS), or -1 where it cannot be read.
qint64 residentBytes();

// This process's peak resident memory in bytes (VmHWM in /proc/self/status) since it
// started or since the last resetPeakResident(), or -1 where it cannot be read.
qint64 peakResidentBytes();
// Starts the peak over: the next peakResidentBytes() counts from now. False where the
// kernel does not allow it.
bool resetPeakResident();

// The middle sample (the mean of the middle two for an even count); 0 without samples.
double median(std::vector<double> values);

// Lets the event loop run for `ms` milliseconds.
void runEventLoopFor(int ms);

// The longest time the event loop went without turning while work ran: a precise timer
// of `tickMs` notes the gaps between its firings. A tick is the resolution; the figure
// is meaningful beside the same meter over an idle loop.
class StallMeter
{
public:
    explicit StallMeter(int tickMs);
    ~StallMeter();
    void start();
    // The longest gap since start(), in milliseconds.
    double stopMs();

private:
    struct Ticks;
    std::unique_ptr<Ticks> m_ticks;
};

// The binary's one relay (RelayFixture::shared()), started on the first call, when
// `setUp` runs once on it (later calls' set-ups are not run). When it does not come up,
// the reason goes to standard error once and isRunning() answers false. The run's end
// (runBenchmarks) stops it.
RelayFixture &relay(const std::function<void(RelayFixture &)> &setUp = {});

enum class Table {
    // Google Benchmark's own console table, on standard output.
    standardOutput,
    // The table on standard error, standard output dropped: the store and the screens
    // print their own lines there with the plain print.
    standardError,
};

// Runs the benchmarks the command line names (--benchmark_filter=...); an argument it
// does not know ends the run with 1. Stops the shared relay afterwards.
int runBenchmarks(int &argc, char **argv, Table table);

enum class Application { core, widgets };

// The whole run of a bench that drives the store or the screens: the application (with
// the theme where it has widgets) on a temporary data directory of its own, removed
// when the run ends, and the table on standard error.
int runInOwnDataDirectory(int &argc, char **argv, Application application);

} // namespace Bench

// File transfers against the loopback relay, ours beside curl on the same file and the
// same relay in the same run: the download of a 256 MiB file (FileDownload, straight to
// disk) and its multipart upload (HttpClient::uploadFile, the chat screen's send road).
// Each reports MiB/s for ours and curl, their ratio (of the medians, and the least,
// median and most of the runs side by side), and how much our resident memory grew
// during the transfer (curl runs as its own process).
//   build/bench/transfer_bench [--benchmark_filter=...]
#include "net/FileDownload.h"
#include "net/HttpClient.h"
#include "support/BenchSupport.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr qint64 FileBytes = 256LL * 1024 * 1024;
constexpr int Runs = 5;

struct Setup
{
    RelayFixture &relay = Bench::relay();
    RelayDevice device;
    QTemporaryDir work;
    QString source;
    QString fileUrl;
    bool ok = false;
};

QString uploadUrl(const Setup &setup)
{
    return setup.relay.baseUrl() + QStringLiteral("/api/messages/group/") + setup.device.groupId()
        + QStringLiteral("/file");
}

// The source file into the device's group, as the chat screen sends one.
QCoro::Task<HttpResponse> upload(const Setup &setup, std::function<void(qint64, qint64)> onProgress = {})
{
    MultipartFile file;
    file.filePath = setup.source;
    file.fileName = QStringLiteral("大文件.bin");
    auto uploading = HttpClient::uploadFile(QUrl(uploadUrl(setup)),
                                            {{"Authorization", "Bearer " + setup.device.token.toUtf8()}},
                                            {{QStringLiteral("fileType"), QStringLiteral("other")}}, file, 600000,
                                            std::move(onProgress));
    co_return co_await uploading;
}

Setup &setup()
{
    static Setup instance;
    static const bool ready = [] {
        if (!instance.relay.isRunning())
            return false;
        instance.relay.control(QStringLiteral("uploadLimit"), {{"bytes", double(FileBytes * 2)}});
        instance.device = RelayDevices::registerDevice(instance.relay, QStringLiteral("bench-transfer"),
                                                       QStringLiteral("bench"));
        instance.source = instance.work.filePath(QStringLiteral("source.bin"));
        QFile out(instance.source);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        for (qint64 i = 0; i < FileBytes / block.size(); ++i) {
            std::fill(block.begin(), block.end(), char(i * 37));
            out.write(block);
        }
        out.close();
        const HttpResponse reply = QCoro::waitFor(upload(instance));
        if (reply.status != 201)
            return false;
        instance.fileUrl = instance.relay.baseUrl() + reply.jsonObject().value("fileUrl").toString();
        instance.ok = true;
        return true;
    }();
    Q_UNUSED(ready);
    return instance;
}

// The set-up, or nullptr (the run skipped) when there is no relay or no file.
Setup *readySetup(benchmark::State &state)
{
    Setup &s = setup();
    if (s.ok)
        return &s;
    state.SkipWithError("no relay or no file");
    return nullptr;
}

// curl's seconds for the same transfer, or -1.
double curlSeconds(const QStringList &arguments)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + arguments);
    if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
        return -1;
    return clock.nsecsElapsed() / 1e9;
}

// The runs of one transfer, ours beside curl's, and how far our resident memory rose
// above its level at the start of a run of ours (its peak is sampled on progress).
class SideBySide
{
public:
    void startOurs()
    {
        m_before = Bench::residentBytes();
        m_peak = m_before;
    }
    void notePeak() { m_peak = std::max(m_peak, Bench::residentBytes()); }
    void endOurs(benchmark::State &state, double seconds)
    {
        m_growthBytes = std::max(m_growthBytes, m_peak - m_before);
        m_ours.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    // curl's run of the same transfer; false (the run skipped) when curl failed.
    bool runCurl(benchmark::State &state, const QStringList &arguments)
    {
        const double seconds = curlSeconds(arguments);
        if (seconds <= 0) {
            state.SkipWithError("curl failed");
            return false;
        }
        m_theirs.push_back(seconds);
        return true;
    }
    void report(benchmark::State &state) const
    {
        const double mib = double(FileBytes) / Bench::bytesPerMiB;
        const double oursRate = mib / Bench::median(m_ours);
        const double curlRate = mib / Bench::median(m_theirs);
        state.counters["ours_mib_per_s"] = oursRate;
        state.counters["curl_mib_per_s"] = curlRate;
        state.counters["ratio_ours_to_curl"] = oursRate / curlRate;
        // Each run of ours against the curl run beside it (alternating, same file).
        std::vector<double> ratios;
        for (size_t i = 0; i < m_ours.size() && i < m_theirs.size(); ++i)
            ratios.push_back(m_theirs[i] / m_ours[i]);
        if (!ratios.empty()) {
            state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
            state.counters["ratio_median"] = Bench::median(ratios);
            state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        }
        state.counters["rss_growth_mib"] = double(m_growthBytes) / Bench::bytesPerMiB;
    }

private:
    std::vector<double> m_ours;
    std::vector<double> m_theirs;
    qint64 m_before = 0;
    qint64 m_peak = 0;
    qint64 m_growthBytes = 0;
};

void BM_Download256MiB(benchmark::State &state)
{
    Setup *s = readySetup(state);
    if (!s)
        return;
    SideBySide figures;
    const QString target = s->work.filePath(QStringLiteral("downloads"));
    QDir().mkpath(target);
    const QString curlTarget = QDir(target).filePath(QStringLiteral("curl.bin"));
    for (auto _ : state) {
        figures.startOurs();
        FileDownload download{QUrl(s->fileUrl), target};
        download.setBearerToken(s->device.token.toUtf8(), QUrl(s->relay.baseUrl()));
        download.setProgressHandler([&figures](qint64, qint64) { figures.notePeak(); });
        QElapsedTimer clock;
        clock.start();
        auto running = download.run();
        const FileDownloadResult result = QCoro::waitFor(std::move(running));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!result.ok() || result.bytes != FileBytes) {
            state.SkipWithError(qPrintable(result.failureText));
            return;
        }
        QFile::remove(result.filePath);
        figures.endOurs(state, seconds);
        if (!figures.runCurl(state, {QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + s->device.token,
                                     QStringLiteral("-o"), curlTarget, s->fileUrl}))
            return;
        QFile::remove(curlTarget);
    }
    figures.report(state);
}
BENCHMARK(BM_Download256MiB)->Iterations(Runs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Upload256MiB(benchmark::State &state)
{
    Setup *s = readySetup(state);
    if (!s)
        return;
    SideBySide figures;
    for (auto _ : state) {
        figures.startOurs();
        QElapsedTimer clock;
        clock.start();
        auto uploading = upload(*s, [&figures](qint64, qint64) { figures.notePeak(); });
        const HttpResponse reply = QCoro::waitFor(std::move(uploading));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (reply.status != 201) {
            state.SkipWithError(qPrintable(reply.failureText()));
            return;
        }
        figures.endOurs(state, seconds);
        if (!figures.runCurl(state, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"),
                                     QStringLiteral("Authorization: Bearer ") + s->device.token,
                                     QStringLiteral("-F"), QStringLiteral("fileType=other"), QStringLiteral("-F"),
                                     QStringLiteral("file=@") + s->source, uploadUrl(*s)}))
            return;
    }
    figures.report(state);
}
BENCHMARK(BM_Upload256MiB)->Iterations(Runs)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return Bench::runBenchmarks(argc, argv, Bench::Table::standardOutput);
}

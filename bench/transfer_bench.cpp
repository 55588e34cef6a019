// File transfers against the loopback relay, ours beside curl on the same file and the
// same relay in the same run: the download of a 256 MiB file (FileDownload, straight to
// disk) and its multipart upload (HttpClient::uploadFile, the chat screen's send road).
// Each reports MiB/s for ours and curl, their ratio, and how much our resident memory
// grew during the transfer (curl runs as its own process).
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
constexpr int Runs = 3;

struct Setup
{
    RelayFixture &relay = Bench::relay();
    RelayDevice device;
    QTemporaryDir work;
    QString source;
    QString fileUrl;
    bool ok = false;
};

QCoro::Task<HttpResponse> upload(const Setup &setup)
{
    MultipartFile file;
    file.filePath = setup.source;
    file.fileName = QStringLiteral("大文件.bin");
    const QUrl url(setup.relay.baseUrl() + QStringLiteral("/api/messages/group/") + setup.device.groupId()
                   + QStringLiteral("/file"));
    auto uploading = HttpClient::uploadFile(url, {{"Authorization", "Bearer " + setup.device.token.toUtf8()}},
                                            {{QStringLiteral("fileType"), QStringLiteral("other")}}, file, 600000);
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

void report(benchmark::State &state, const std::vector<double> &ours, const std::vector<double> &theirs,
            qint64 growthBytes)
{
    const double mib = double(FileBytes) / (1024 * 1024);
    const double oursRate = mib / Bench::median(ours);
    const double curlRate = mib / Bench::median(theirs);
    state.counters["ours_mib_per_s"] = oursRate;
    state.counters["curl_mib_per_s"] = curlRate;
    state.counters["ratio_ours_to_curl"] = oursRate / curlRate;
    state.counters["rss_growth_mib"] = double(growthBytes) / Bench::bytesPerMiB;
}

void BM_Download256MiB(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("no relay or no file");
        return;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    qint64 growth = 0;
    const QString target = s.work.filePath(QStringLiteral("downloads"));
    QDir().mkpath(target);
    for (auto _ : state) {
        const qint64 before = Bench::residentBytes();
        qint64 peak = before;
        FileDownload download{QUrl(s.fileUrl), target};
        download.setBearerToken(s.device.token.toUtf8(), QUrl(s.relay.baseUrl()));
        download.setProgressHandler([&peak](qint64, qint64) { peak = std::max(peak, Bench::residentBytes()); });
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
        growth = std::max(growth, peak - before);
        ours.push_back(seconds);
        state.SetIterationTime(seconds);
        const double curl = curlSeconds({QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + s.device.token,
                                         QStringLiteral("-o"), QDir(target).filePath(QStringLiteral("curl.bin")),
                                         s.fileUrl});
        if (curl <= 0) {
            state.SkipWithError("curl failed");
            return;
        }
        QFile::remove(QDir(target).filePath(QStringLiteral("curl.bin")));
        theirs.push_back(curl);
    }
    report(state, ours, theirs, growth);
}
BENCHMARK(BM_Download256MiB)->Iterations(Runs)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Upload256MiB(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("no relay or no file");
        return;
    }
    std::vector<double> ours;
    std::vector<double> theirs;
    qint64 growth = 0;
    const QString url = s.relay.baseUrl() + QStringLiteral("/api/messages/group/") + s.device.groupId()
        + QStringLiteral("/file");
    for (auto _ : state) {
        const qint64 before = Bench::residentBytes();
        qint64 peak = before;
        MultipartFile file;
        file.filePath = s.source;
        file.fileName = QStringLiteral("大文件.bin");
        QElapsedTimer clock;
        clock.start();
        auto uploading = HttpClient::uploadFile(QUrl(url), {{"Authorization", "Bearer " + s.device.token.toUtf8()}},
                                                {{QStringLiteral("fileType"), QStringLiteral("other")}}, file, 600000,
                                                [&peak](qint64, qint64) { peak = std::max(peak, Bench::residentBytes()); });
        const HttpResponse reply = QCoro::waitFor(std::move(uploading));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (reply.status != 201) {
            state.SkipWithError(qPrintable(reply.failureText()));
            return;
        }
        growth = std::max(growth, peak - before);
        ours.push_back(seconds);
        state.SetIterationTime(seconds);
        const double curl = curlSeconds({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"),
                                         QStringLiteral("Authorization: Bearer ") + s.device.token,
                                         QStringLiteral("-F"), QStringLiteral("fileType=other"), QStringLiteral("-F"),
                                         QStringLiteral("file=@") + s.source, url});
        if (curl <= 0) {
            state.SkipWithError("curl failed");
            return;
        }
        theirs.push_back(curl);
    }
    report(state, ours, theirs, growth);
}
BENCHMARK(BM_Upload256MiB)->Iterations(Runs)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return Bench::runBenchmarks(argc, argv, Bench::Table::standardOutput);
}

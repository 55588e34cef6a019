// Our Socket.IO client against the reference Node client (socket.io-client), both on
// the same loopback relay in the same run: the median round trip of a small event and
// the events per second of 10,000 events sent back to back (each answered by the
// relay's echo). The Node figures come from tools/relay/bench-client.js and are
// reported beside ours as counters.
//   build/bench/socketio_bench [--benchmark_filter=...]
#include "net/SocketIoClient.h"
#include "support/RelayFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const QString DeviceId = QStringLiteral("bench-1");
const QString Token = QStringLiteral("bench-token");
constexpr int RoundTrips = 2000;
constexpr int PipelinedEvents = 10000;
constexpr int PipelinedRuns = 3;

struct Figures
{
    double medianRttUs = 0;
    double eventsPerSecond = 0;
    bool ok = false;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

RelayFixture &relay()
{
    static RelayFixture fixture;
    static const bool started = [] {
        if (!fixture.start()) {
            std::fprintf(stderr, "relay: %s\n", qPrintable(fixture.lastError()));
            return false;
        }
        fixture.control(QStringLiteral("socket-register-device"), {{"deviceId", DeviceId}, {"token", Token}});
        return true;
    }();
    Q_UNUSED(started);
    return fixture;
}

const Figures &nodeFigures()
{
    static const Figures figures = [] {
        Figures result;
        QProcess node;
        node.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BENCH_TOKEN"), Token);
        node.setProcessEnvironment(environment);
        node.setWorkingDirectory(QStringLiteral(VELMORA_SOURCE_DIR "/tools/relay"));
        node.start(qEnvironmentVariable("VELMORA_NODE", QStringLiteral("node")),
                   {QStringLiteral("bench-client.js"), QStringLiteral("--url"), relay().baseUrl(),
                    QStringLiteral("--device"), DeviceId, QStringLiteral("--round-trips"),
                    QString::number(RoundTrips), QStringLiteral("--events"), QString::number(PipelinedEvents),
                    QStringLiteral("--runs"), QString::number(PipelinedRuns)});
        if (!node.waitForFinished(180000)) {
            node.kill();
            node.waitForFinished();
        }
        const QString output = QString::fromUtf8(node.readAllStandardOutput());
        const qsizetype at = output.indexOf(QStringLiteral("BENCH_RESULT "));
        if (at < 0) {
            std::fprintf(stderr, "bench-client.js: %s\n", qPrintable(QString::fromUtf8(node.readAllStandardError())));
            return result;
        }
        const QJsonObject json =
            QJsonDocument::fromJson(output.mid(at + 13).section(QLatin1Char('\n'), 0, 0).toUtf8()).object();
        result.medianRttUs = json.value(QStringLiteral("medianRttUs")).toDouble();
        result.eventsPerSecond = json.value(QStringLiteral("eventsPerSecond")).toDouble();
        result.ok = result.medianRttUs > 0 && result.eventsPerSecond > 0;
        return result;
    }();
    return figures;
}

// One connected socket of ours for the whole run.
class Session
{
public:
    bool open(const QString &transport)
    {
        m_socket = std::make_unique<SocketIoClient>();
        SocketIoOptions options;
        options.url = QUrl(relay().baseUrl());
        options.query = {{QStringLiteral("deviceId"), DeviceId}, {QStringLiteral("token"), Token}};
        options.transports = {transport};
        QEventLoop loop;
        QObject::connect(m_socket.get(), &SocketIoClientInterface::connected, &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &SocketIoClientInterface::connectError, &loop, &QEventLoop::quit);
        QObject::connect(m_socket.get(), &SocketIoClientInterface::errorReceived, &loop, &QEventLoop::quit);
        m_socket->connectToServer(options);
        loop.exec();
        return m_socket->isConnected();
    }

    // Sequential round trips, driven from the reply handler as the Node client does.
    std::vector<double> roundTrips(int count)
    {
        std::vector<double> samples;
        samples.reserve(size_t(count));
        QElapsedTimer clock;
        QEventLoop loop;
        int seq = 0;
        const auto sendNext = [&]() {
            clock.start();
            m_socket->emitEvent(QStringLiteral("__echo"),
                                QJsonObject{{QStringLiteral("seq"), seq++}, {QStringLiteral("text"), QStringLiteral("ping")}});
        };
        const QMetaObject::Connection connection = QObject::connect(
            m_socket.get(), &SocketIoClientInterface::eventReceived, &loop, [&](const QString &event) {
                if (event != QLatin1String("__echo_reply"))
                    return;
                samples.push_back(double(clock.nsecsElapsed()) / 1000.0);
                if (int(samples.size()) == count)
                    loop.quit();
                else
                    sendNext();
            });
        QObject::connect(m_socket.get(), &SocketIoClientInterface::disconnected, &loop, &QEventLoop::quit);
        sendNext();
        loop.exec();
        QObject::disconnect(connection);
        return samples;
    }

    // Seconds from the first of count events sent back to back until the last reply.
    double pipelined(int count)
    {
        QElapsedTimer clock;
        QEventLoop loop;
        int received = 0;
        QObject::connect(m_socket.get(), &SocketIoClientInterface::eventReceived, &loop, [&](const QString &event) {
            if (event == QLatin1String("__echo_reply") && ++received == count)
                loop.quit();
        });
        QObject::connect(m_socket.get(), &SocketIoClientInterface::disconnected, &loop, &QEventLoop::quit);
        clock.start();
        for (int i = 0; i < count; ++i)
            m_socket->emitEvent(QStringLiteral("__echo"),
                                QJsonObject{{QStringLiteral("seq"), i}, {QStringLiteral("text"), QStringLiteral("ping")}});
        loop.exec();
        return received == count ? double(clock.nsecsElapsed()) / 1e9 : 0;
    }

private:
    std::unique_ptr<SocketIoClient> m_socket;
};

void addNodeCounters(benchmark::State &state)
{
    const Figures &node = nodeFigures();
    if (!node.ok)
        state.SkipWithError("the Node reference client gave no figures");
}

void BM_SocketIoRoundTrip(benchmark::State &state)
{
    addNodeCounters(state);
    Session session;
    if (!session.open(QStringLiteral("websocket"))) {
        state.SkipWithError("could not connect");
        return;
    }
    session.roundTrips(200); // warm-up
    double ours = 0;
    for (auto _ : state) {
        const std::vector<double> samples = session.roundTrips(RoundTrips);
        ours = median(samples);
        state.SetIterationTime(ours / 1e6);
    }
    const double node = nodeFigures().medianRttUs;
    state.counters["ours_median_us"] = ours;
    state.counters["node_median_us"] = node;
    state.counters["ratio_ours_to_node"] = node > 0 ? ours / node : 0;
}
BENCHMARK(BM_SocketIoRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SocketIoPipelined(benchmark::State &state)
{
    addNodeCounters(state);
    Session session;
    if (!session.open(QStringLiteral("websocket"))) {
        state.SkipWithError("could not connect");
        return;
    }
    session.pipelined(1000); // warm-up
    std::vector<double> rates;
    for (auto _ : state) {
        const double seconds = session.pipelined(PipelinedEvents);
        if (seconds <= 0) {
            state.SkipWithError("replies missing");
            return;
        }
        rates.push_back(PipelinedEvents / seconds);
        state.SetIterationTime(seconds);
    }
    const double ours = median(rates);
    const double node = nodeFigures().eventsPerSecond;
    state.counters["ours_events_per_s"] = ours;
    state.counters["node_events_per_s"] = node;
    state.counters["ratio_ours_to_node"] = node > 0 ? ours / node : 0;
}
BENCHMARK(BM_SocketIoPipelined)->Iterations(PipelinedRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

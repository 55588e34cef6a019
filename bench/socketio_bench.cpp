// Our Socket.IO client against the reference Node client (socket.io-client), both on
// the same loopback relay in the same run: the median round trip of a small event and
// the events per second of 10,000 events sent back to back (each answered by the
// relay's echo). The relay is warmed once by both clients; then the two take turns,
// round by round (which one goes first alternates too), and each round is reported:
// a relay that warms up, or a machine whose load changes, shows in both columns
// alike. The Node figures come from tools/relay/bench-client.js.
//   build/bench/socketio_bench [--benchmark_filter=...]
#include "net/SocketIoClient.h"
#include "support/BenchSupport.h"
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"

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

struct Figures
{
    double medianRttUs = 0;
    double eventsPerSecond = 0;
    bool ok = false;
};

RelayFixture &relay()
{
    return Bench::relay([](RelayFixture &started) {
        started.control(QStringLiteral("socket-register-device"), {{"deviceId", DeviceId}, {"token", Token}});
    });
}

// One run of the Node client: a fresh connection, its round trips and one pipelined run.
Figures nodeRound()
{
    Figures result;
    QProcess node;
    node.setProcessChannelMode(QProcess::SeparateChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BENCH_TOKEN"), Token);
    node.setProcessEnvironment(environment);
    node.setWorkingDirectory(TestEnvironment::sourcePath(QStringLiteral("tools/relay")));
    node.start(qEnvironmentVariable("VELMORA_NODE", QStringLiteral("node")),
               {QStringLiteral("bench-client.js"), QStringLiteral("--url"), relay().baseUrl(),
                QStringLiteral("--device"), DeviceId, QStringLiteral("--round-trips"),
                QString::number(RoundTrips), QStringLiteral("--events"), QString::number(PipelinedEvents),
                QStringLiteral("--runs"), QStringLiteral("1")});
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

// One run of ours, as the Node client's: a fresh connection, its round trips and one
// pipelined run.
Figures oursRound()
{
    Figures result;
    Session session;
    if (!session.open(QStringLiteral("websocket")))
        return result;
    result.medianRttUs = Bench::median(session.roundTrips(RoundTrips));
    const double seconds = session.pipelined(PipelinedEvents);
    result.eventsPerSecond = seconds > 0 ? PipelinedEvents / seconds : 0;
    result.ok = result.medianRttUs > 0 && result.eventsPerSecond > 0;
    return result;
}

// Both clients once, unmeasured: the relay's first connections and its JIT warm-up.
bool warmRelay()
{
    static const bool warmed = [] {
        if (!relay().isRunning())
            return false;
        return nodeRound().ok && oursRound().ok;
    }();
    return warmed;
}

constexpr int Rounds = 6;

// One round: both clients, the first of them alternating from round to round.
void BM_Round(benchmark::State &state)
{
    if (!warmRelay()) {
        state.SkipWithError("the relay or a client gave no figures");
        return;
    }
    const bool nodeFirst = state.range(0) % 2 == 1;
    Figures node;
    Figures ours;
    for (auto _ : state) {
        if (nodeFirst) {
            node = nodeRound();
            ours = oursRound();
        } else {
            ours = oursRound();
            node = nodeRound();
        }
        state.SetIterationTime(ours.medianRttUs / 1e6);
    }
    if (!node.ok || !ours.ok) {
        state.SkipWithError(node.ok ? "our client gave no figures" : "the Node reference client gave no figures");
        return;
    }
    state.SetLabel(nodeFirst ? "node first" : "ours first");
    state.counters["ours_rtt_us"] = ours.medianRttUs;
    state.counters["node_rtt_us"] = node.medianRttUs;
    state.counters["rtt_ours_to_node"] = ours.medianRttUs / node.medianRttUs;
    state.counters["ours_events_s"] = ours.eventsPerSecond;
    state.counters["node_events_s"] = node.eventsPerSecond;
    state.counters["rate_ours_to_node"] = ours.eventsPerSecond / node.eventsPerSecond;
}
BENCHMARK(BM_Round)->DenseRange(1, Rounds)->ArgName("round")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return Bench::runBenchmarks(argc, argv, Bench::Table::standardOutput);
}

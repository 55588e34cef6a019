// Our Socket.IO client against the reference Node client (socket.io-client), both on
// the same loopback relay in the same run: the median round trip of a small event and
// the events per second of 10,000 events sent back to back (each answered by the
// relay's echo). The relay is warmed once by both clients; then the two take turns,
// round by round (which one goes first alternates too), and each round is reported:
// a relay that warms up, or a machine whose load changes, shows in both columns
// alike. The Node figures come from tools/relay/bench-client.js.
// Besides: one large push (a text message of 50 MiB) taken in by the WebSocket transport
// alone from a server in another process: the time until it is handed on and the peak
// resident memory it costs, per byte of the message.
//   build/bench/socketio_bench [--benchmark_filter=...]
#include "net/SocketIoClient.h"
#include "net/SocketIoWebSocketTransport.h"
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

// A WebSocket server in another process (so that what it holds is not counted here):
// it accepts the upgrade, sends one unmasked text frame of `bytes` bytes, and then
// waits for the client to close.
const char pushServer[] = R"(
import base64, hashlib, socket, sys
size = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
peer, _ = listener.accept()
head = b""
while b"\r\n\r\n" not in head:
    head += peer.recv(4096)
key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
peer.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
payload = b'4["push","' + b"x" * (size - 12) + b'"]'
peer.sendall(bytes([0x81, 127]) + len(payload).to_bytes(8, "big"))
chunk = 1 << 20
for at in range(0, len(payload), chunk):
    peer.sendall(payload[at:at + chunk])
while peer.recv(65536):
    pass
)";

constexpr qint64 PushBytes = qint64(50) << 20;

void BM_LargePush(benchmark::State &state)
{
    std::vector<double> seconds, perByte;
    for (auto _ : state) {
        QProcess server;
        server.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(pushServer),
                                                 QString::number(PushBytes)});
        if (!server.waitForReadyRead(10000)) {
            state.SkipWithError("the push server did not start");
            return;
        }
        const int port = server.readLine().trimmed().toInt();
        const qint64 idle = Bench::residentBytes();
        if (!Bench::resetPeakResident())
            state.SkipWithError("no /proc/self/clear_refs");
        qsizetype received = 0;
        QElapsedTimer clock;
        {
            SocketIoWebSocketTransport transport;
            QEventLoop loop;
            QObject::connect(&transport, &SocketIoTransport::packetReceived, &loop, [&](const QByteArray &packet) {
                received = packet.size();
                loop.quit();
            });
            QObject::connect(&transport, &SocketIoTransport::failed, &loop, &QEventLoop::quit);
            QObject::connect(&transport, &SocketIoTransport::closedByPeer, &loop, &QEventLoop::quit);
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            clock.start();
            transport.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/socket.io/?EIO=4&transport=websocket").arg(port)));
            loop.exec();
        }
        const double elapsed = double(clock.nsecsElapsed()) / 1e9;
        const qint64 peak = Bench::peakResidentBytes();
        server.kill();
        server.waitForFinished();
        if (received != PushBytes) {
            state.SkipWithError("the push did not arrive whole");
            return;
        }
        seconds.push_back(elapsed);
        perByte.push_back(double(peak - idle) / double(PushBytes));
    }
    state.counters["push_mb"] = double(PushBytes) / Bench::bytesPerMiB;
    state.counters["push_ms"] = Bench::median(seconds) * 1000;
    state.counters["peak_per_push_byte"] = Bench::median(perByte);
}
BENCHMARK(BM_LargePush)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return Bench::runBenchmarks(argc, argv, Bench::Table::standardOutput);
}

/*
 * Runs the relay script under Node as a child process and talks to it over loopback HTTP. start()
 * and restart() both go through launch(), which reads the child's merged output until the
 * listening line reveals the port; baseUrl(), and with it each request, is built from that port.
 * Output gathers in m_output across runs, so failure texts can quote its tail. request() spins a
 * nested event loop, so queued events and timers of the calling test can run while it waits for a
 * reply.
 */
#include "support/RelayFixture.h"
#include "support/TestEnvironment.h"

#include "config/AppSettings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <csignal>

RelayFixture::RelayFixture() = default;

RelayFixture::~RelayFixture()
{
    // The data directory is declared after the process and so is destroyed before it; stopping
    // here ends the relay while its directory still exists.
    stop();
}

namespace {

std::unique_ptr<RelayFixture> &sharedRelay()
{
    // Held by pointer so that stopShared() can end the relay at a chosen moment rather than during
    // static destruction. A later shared() would build a new fixture with a new data directory.
    static std::unique_ptr<RelayFixture> relay;
    return relay;
}

} // namespace

RelayFixture &RelayFixture::shared()
{
    std::unique_ptr<RelayFixture> &relay = sharedRelay();
    if (!relay)
        relay = std::make_unique<RelayFixture>();
    return *relay;
}

void RelayFixture::stopShared()
{
    sharedRelay().reset();
}

bool RelayFixture::start()
{
    if (!isRunning() && !launch(0))
        return false;
    // The reset is also sent to a relay launched just now. A request that fails gives an empty
    // object, whose "success" reads as false, so a silent relay ends up here as well.
    if (!control(QStringLiteral("reset")).value(QStringLiteral("success")).toBool()) {
        m_lastError = QStringLiteral("relay did not reset: ") + m_output.right(2000);
        return false;
    }
    return true;
}

bool RelayFixture::launch(quint16 port)
{
    // Ends a previous process first, which also moves its last output into m_output before the
    // start of the new output is marked below.
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    const QString script = TestEnvironment::sourcePath(QStringLiteral("tools/relay/server.js"));
    const QString node = qEnvironmentVariable("VELMORA_NODE", QStringLiteral("node"));
    m_process->start(node, {script, QStringLiteral("--port"), QString::number(port), QStringLiteral("--data"),
                            m_dataDir.path(), QStringLiteral("--test-control"),
                            QStringLiteral("--exit-with-parent")});
    if (!m_process->waitForStarted(10000)) {
        m_lastError = QStringLiteral("relay did not start: ") + m_process->errorString();
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("RELAY_LISTENING (\\d+)"));
    // Only this process's own announcement counts: after a stop, the previous one is
    // still in the output.
    const qsizetype outputStart = m_output.size();
    // Polls in slices of 200 ms so that a relay that exits early, for instance because its port is
    // still taken, is noticed at once instead of after the full 15 s.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        if (m_process->waitForReadyRead(200))
            m_output += QString::fromUtf8(m_process->readAll());
        const auto match = listening.match(m_output.mid(outputStart).right(4096));
        if (match.hasMatch() && m_process->state() == QProcess::Running) {
            m_port = quint16(match.captured(1).toUInt());
            // Up to here the output was read by hand; from now on it is collected whenever the
            // event loop runs, so output() can lag behind while a test blocks.
            QObject::connect(m_process.get(), &QProcess::readyRead, [this]() {
                m_output += QString::fromUtf8(m_process->readAll());
            });
            return true;
        }
        if (m_process->state() != QProcess::Running)
            break;
    }
    m_output += QString::fromUtf8(m_process->readAll());
    m_lastError = QStringLiteral("relay did not come up: ") + m_output.right(2000);
    stop();
    return false;
}

void RelayFixture::stop()
{
    if (!m_process)
        return;
    // Removes the handler set by launch(); what is left of the output is taken in one read once
    // the process has ended.
    m_process->disconnect();
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // A relay paused by setPaused() does not act on SIGTERM until it is continued, so stopping
        // it takes the full 5 s and then SIGKILL, which also ends a stopped process.
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_output += QString::fromUtf8(m_process->readAll());
    m_process.reset();
}

bool RelayFixture::restart(bool killed)
{
    const quint16 port = m_port;
    if (killed && m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    // After a kill the process is no longer running, so this only collects its output and frees
    // it.
    stop();
    // The port was ours a moment ago; give the kernel a moment to release it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // With a relay that exits at once on a busy port, the 20 attempts with 250 ms between them
        // cover about 5 s.
        if (launch(port))
            return true;
        QThread::msleep(250);
    }
    return false;
}

void RelayFixture::setPaused(bool paused)
{
    // A stopped process still counts as running for QProcess, so isRunning() stays true during the
    // pause and the later SIGCONT gets through.
    if (isRunning())
        ::kill(pid_t(m_process->processId()), paused ? SIGSTOP : SIGCONT);
}

bool RelayFixture::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString RelayFixture::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void RelayFixture::useAsServer() const
{
    AppSettings::instance().setServerUrl(baseUrl());
}

QJsonObject RelayFixture::control(const QString &command, const QJsonObject &body)
{
    return request("POST", QStringLiteral("/__test/") + command, body);
}

QJsonObject RelayFixture::request(const QByteArray &method, const QString &path, const QJsonObject &body,
                                  const QString &token, int *status)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(baseUrl() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // A GET without a body sends no payload; other methods send an empty JSON object, so the relay
    // still receives valid JSON.
    const QByteArray payload = body.isEmpty() && method == "GET" ? QByteArray() : QJsonDocument(body).toJson();
    QNetworkReply *reply = manager.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Gives up after 10 s. The reply then has no status attribute unless headers came, so `status`
    // becomes 0, and missing or incomplete JSON parses to an empty object.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject result = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return result;
}

/*
 * Samples a frame source on a timer and reports the codes it sees. onFrame() keeps only the newest
 * frame; scanLatest() hands it to a pool thread, and the result comes back through the event loop
 * to onDecoded(), which filters repeats and emits detected(). The members are touched only on the
 * scanner's side, while the worker gets copies.
 */
#include "platform/CodeScanner.h"

#include "utils/WorkPool.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

namespace {

QStringList textsOf(const ScanReport &report)
{
    QStringList texts;
    for (const ScannedCode &code : report)
        texts.append(code.text);
    return texts;
}

} // namespace

CodeScanner::CodeScanner(Options options, FrameSource *source, QObject *parent)
    : QObject(parent), m_options(options), m_source(source ? source : FrameSources::create())
{
    // The scanner becomes the source's parent and so deletes it, whether it was passed in or
    // created here.
    m_source->setParent(this);
    connect(m_source, &FrameSource::frameArrived, this, &CodeScanner::onFrame);
    connect(m_source, &FrameSource::stateChanged, this, [this]() {
        Q_EMIT sourceStateChanged();
        Q_EMIT torchStateChanged();
    });
    connect(m_source, &FrameSource::torchChanged, this, &CodeScanner::torchStateChanged);
    m_scanTimer = new QTimer(this);
    m_scanTimer->setInterval(qMax(20, m_options.scanIntervalMs));
    connect(m_scanTimer, &QTimer::timeout, this, &CodeScanner::scanLatest);
}

CodeScanner::~CodeScanner()
{
    stop();
}

void CodeScanner::start()
{
    // A source that became unavailable leaves m_started set, so another attempt needs stop()
    // first.
    if (m_started)
        return;
    m_started = true;
    m_scanTimer->start();
    m_source->start();
}

void CodeScanner::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_scanTimer->stop();
    m_source->stop();
    m_latestFrame = QImage();
    m_freshFrame = false;
    Q_EMIT frameChanged();
}

FrameSource::State CodeScanner::sourceState() const
{
    return m_source->state();
}

QString CodeScanner::errorText() const
{
    return m_source->errorText();
}

CodeScanner::TorchState CodeScanner::torchState() const
{
    if (m_source->state() != FrameSource::State::running || !m_source->hasTorch())
        return TorchState::unavailable;
    if (m_source->isTorchAutomatic())
        return TorchState::automatic;
    return m_source->isTorchOn() ? TorchState::on : TorchState::off;
}

void CodeScanner::toggleTorch()
{
    const TorchState state = torchState();
    if (state == TorchState::unavailable)
        return;
    // Automatic counts as not on: the first toggle forces the torch on, the next one turns it off.
    m_source->setTorch(state != TorchState::on);
}

void CodeScanner::onFrame(const QImage &frame)
{
    if (!m_started)
        return;
    m_latestFrame = frame;
    m_freshFrame = true;
    Q_EMIT frameChanged();
}

void CodeScanner::scanLatest()
{
    // One decode at a time, and only of a frame that has not been decoded yet: a slow
    // decoder skips frames rather than building a queue.
    if (m_decoding || !m_freshFrame || m_latestFrame.isNull())
        return;
    m_freshFrame = false;
    m_decoding = true;
    ++m_decodesStarted;
    // This copy shares its pixels with m_latestFrame; a frame arriving during the decode replaces
    // the member and leaves the worker's image as it was.
    const QImage frame = m_latestFrame;
    const CodeDecoder::Formats formats = m_options.formats;
    QPointer<CodeScanner> self(this);
    WorkPool::instance()->start([frame, formats, self]() {
        const ScanReport report = CodeDecoder::decode(frame, formats);
        // The answer is handed to the scanner's own thread; self is only read there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, report]() {
                if (self)
                    self->onDecoded(report);
            },
            Qt::QueuedConnection);
    });
}

void CodeScanner::onDecoded(const ScanReport &report)
{
    // Cleared even when the scanner has stopped meanwhile; otherwise a later start() would find
    // m_decoding still set and never scan again.
    m_decoding = false;
    if (!m_started)
        return;
    if (report.isEmpty()) {
        // A code is forgotten only after nothing has been read for duplicateMemoryMs. A few missed
        // scans therefore don't report it twice, but showing it again later does.
        if (m_lastSeen.isValid() && m_lastSeen.elapsed() >= duplicateMemoryMs)
            m_lastReported.clear();
        return;
    }
    m_lastSeen.start();
    const QStringList texts = textsOf(report);
    // The whole list is compared, in order: after A alone, A with B is new and both are reported.
    // Only the last report is remembered, so A, B, A gives three reports.
    if (m_options.suppressDuplicates && texts == m_lastReported)
        return;
    m_lastReported = texts;
    Q_EMIT detected(report);
}

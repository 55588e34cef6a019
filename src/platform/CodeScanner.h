#pragma once

#include "platform/CodeDecoder.h"
#include "platform/FrameSource.h"
#include "platform/ScannedCode.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QStringList>

class QTimer;

// The camera code scanner: it shows what its frame source delivers and decodes the
// latest frame a few times a second on the thread pool, so the event loop never waits
// for the decoder; every frame in which it finds codes becomes one detected() report.
// A frame source of a test goes through exactly the same path as the camera's frames.
//
// Duplicate suppression (when asked): a report whose codes are the ones reported last
// is dropped while they stay in view; once no code has been seen for
// duplicateMemoryMs, the same codes count as new again.
class CodeScanner : public QObject
{
    Q_OBJECT
public:
    enum class TorchState { off, on, automatic, unavailable };

    struct Options
    {
        CodeDecoder::Formats formats = CodeDecoder::Formats::all;
        bool suppressDuplicates = false;
        int scanIntervalMs = 250;
    };

    static constexpr int duplicateMemoryMs = 3000;

    // Without a source, one comes from FrameSources::create() (the camera by default).
    explicit CodeScanner(Options options, FrameSource *source = nullptr, QObject *parent = nullptr);
    ~CodeScanner() override;

    const Options &options() const { return m_options; }
    FrameSource *source() const { return m_source; }

    // start() opens the source; stop() releases it (the camera is free again).
    void start();
    void stop();
    bool isStarted() const { return m_started; }

    FrameSource::State sourceState() const;
    QString errorText() const;
    QImage latestFrame() const { return m_latestFrame; }

    TorchState torchState() const;
    // Switches the torch between on and off; does nothing while the camera is not
    // running or has no torch.
    void toggleTorch();

    int decodesStarted() const { return m_decodesStarted; }

Q_SIGNALS:
    void detected(const ScanReport &report);
    void frameChanged();
    void sourceStateChanged();
    void torchStateChanged();

private:
    void onFrame(const QImage &frame);
    void scanLatest();
    void onDecoded(const ScanReport &report);

    Options m_options;
    FrameSource *m_source = nullptr;
    QTimer *m_scanTimer = nullptr;
    QImage m_latestFrame;
    bool m_started = false;
    bool m_freshFrame = false;
    bool m_decoding = false;
    int m_decodesStarted = 0;
    QStringList m_lastReported;
    QElapsedTimer m_lastSeen;
};

#pragma once

#include <QImage>
#include <QVideoFrame>
#include <QWidget>

#include <functional>

class QVideoSink;

// A video's frames, painted whole (scaled to fit, centred) like a picture. Painted by
// the widget itself rather than by a native video window, so it composes with the bars
// over it and shows in a grab of the window.
//
// The frames become pictures on a thread of their own, never on the user-interface
// thread: the player's sink hands each frame over through the user-interface thread
// and ends the stream ("Internal data stream error") when that thread does not take it
// within a few hundred milliseconds, and the first conversion in a windowed process
// sets up the graphics stack, which takes most of a second under a software renderer.
// While a frame is being converted only the newest of those arriving meanwhile waits.
class VideoPicture : public QWidget
{
    Q_OBJECT
public:
    explicit VideoPicture(QWidget *parent = nullptr);

    QVideoSink *sink() const { return m_sink; }
    // Forgets the picture shown and every frame under way.
    void clear();
    const QImage &picture() const { return m_picture; }
    // Frames shown since the last clear().
    int shownFrames() const { return m_shownFrames; }

    // How a frame becomes a picture (on the conversion thread); tests slow it down.
    // An empty function restores QVideoFrame::toImage.
    using Convert = std::function<QImage(const QVideoFrame &frame)>;
    static void setConvert(Convert convert);

Q_SIGNALS:
    void pictureChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void convertNext();

    QVideoSink *m_sink;
    QImage m_picture;
    QVideoFrame m_waiting;
    bool m_hasWaiting = false;
    bool m_converting = false;
    quint64 m_generation = 0;
    int m_shownFrames = 0;
};

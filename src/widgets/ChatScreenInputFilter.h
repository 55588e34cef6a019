#pragma once

#include <QObject>
#include <QStringList>

class QKeyEvent;
class QMimeData;
class QWidget;

// The two handlers around the whole chat screen, installed on the screen's widget:
// Control+V that no focused control inside the screen took starts the screen's text
// paste (other modifiers are not examined); files dropped anywhere on the screen are
// handed over as local paths. Entering or leaving with a drag changes nothing on
// screen. Every other key passes on.
class ChatScreenInputFilter : public QObject
{
    Q_OBJECT
public:
    // Installs itself on the screen and lets it accept drops.
    explicit ChatScreenInputFilter(QWidget *screen);

    static bool isPasteKey(const QKeyEvent *event);
    // The local file paths a drag carries, in order; empty when it carries none.
    static QStringList droppedPaths(const QMimeData *mime);

Q_SIGNALS:
    void pasteRequested();
    void filesDropped(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

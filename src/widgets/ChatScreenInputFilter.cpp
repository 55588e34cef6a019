/*
 * Sits as an event filter on one widget and turns two kinds of input into signals: Ctrl+V presses
 * and drops of local files. Drag enter and move use the same path test as the drop, so a drag is
 * accepted only if its drop would be. Anything else goes on to the base filter.
 */
#include "widgets/ChatScreenInputFilter.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

ChatScreenInputFilter::ChatScreenInputFilter(QWidget *screen) : QObject(screen)
{
    screen->setAcceptDrops(true);
    screen->installEventFilter(this);
}

bool ChatScreenInputFilter::isPasteKey(const QKeyEvent *event)
{
    return event->type() == QEvent::KeyPress && event->key() == Qt::Key_V && (event->modifiers() & Qt::ControlModifier);
}

QStringList ChatScreenInputFilter::droppedPaths(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls()) {
        // Links that are not local files are skipped: a file dragged with a web address yields one
        // path.
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

bool ChatScreenInputFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (isPasteKey(key)) {
            key->accept();
            Q_EMIT pasteRequested();
            return true;
        }
        break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!droppedPaths(drag->mimeData()).isEmpty()) {
            drag->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QStringList paths = droppedPaths(drop->mimeData());
        if (!paths.isEmpty()) {
            drop->acceptProposedAction();
            Q_EMIT filesDropped(paths);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

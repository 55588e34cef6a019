/*
 * Shows the newest camera frame filling the widget, or an icon with a status line while there is
 * none. The scanner's frame and state signals only schedule a repaint, and paintEvent then fetches
 * the latest frame itself, so frames that come faster than the view paints are passed over. The
 * scanner is held by a guarded pointer; once it is deleted, the next repaint shows the text for a
 * missing camera.
 */
#include "widgets/ScannerView.h"

#include "platform/CodeScanner.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"

#include <QPainter>

ScannerView::ScannerView(CodeScanner *scanner, QWidget *parent) : QWidget(parent)
{
    // Holds because paintEvent first fills the whole rect with black.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 120);
    setScanner(scanner);
}

void ScannerView::setScanner(CodeScanner *scanner)
{
    // The old scanner would otherwise go on triggering repaints, and setting the same one again
    // would connect it twice.
    if (m_scanner)
        m_scanner->disconnect(this);
    m_scanner = scanner;
    if (m_scanner) {
        connect(m_scanner, &CodeScanner::frameChanged, this, qOverload<>(&QWidget::update));
        connect(m_scanner, &CodeScanner::sourceStateChanged, this, qOverload<>(&QWidget::update));
        // A view already on screen gets no new show event, so the scanner is started here; during
        // construction the view is still hidden and showEvent does it.
        if (isVisible())
            m_scanner->start();
    }
    update();
}

void ScannerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The camera starts when its view is shown.
    if (m_scanner)
        m_scanner->start();
}

QString ScannerView::statusText() const
{
    if (!m_scanner)
        return QStringLiteral("No camera available");
    switch (m_scanner->sourceState()) {
    case FrameSource::State::unavailable: {
        const QString reason = m_scanner->errorText();
        return reason.isEmpty() ? QStringLiteral("No camera available") : reason;
    }
    case FrameSource::State::stopped:
    case FrameSource::State::starting:
        // A frame that is still held is painted even in these states, so no text is needed then.
        return m_scanner->latestFrame().isNull() ? QStringLiteral("Starting camera…") : QString();
    case FrameSource::State::running:
        return m_scanner->latestFrame().isNull() ? QStringLiteral("Starting camera…") : QString();
    }
    return {};
}

QRectF ScannerView::coverSource(const QSizeF &frame, const QSizeF &view)
{
    if (frame.isEmpty() || view.isEmpty())
        return {};
    // The largest part of the frame with the view's proportions, centred.
    const double scale = qMax(view.width() / frame.width(), view.height() / frame.height());
    // The larger ratio covers the view on both axes. A 640 x 480 frame in a 300 x 300 view gives
    // 0.625, so a 480 x 480 square starting at x = 80 is shown.
    const QSizeF shown(view.width() / scale, view.height() / scale);
    return QRectF(QPointF((frame.width() - shown.width()) / 2, (frame.height() - shown.height()) / 2), shown);
}

void ScannerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage frame = m_scanner ? m_scanner->latestFrame() : QImage();
    if (!frame.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(rect()), frame, coverSource(frame.size(), size()));
        return;
    }
    const QString text = statusText();
    const bool failed = m_scanner && m_scanner->sourceState() == FrameSource::State::unavailable;
    const QColor faint = AppColors::color(AppColors::textFaint);
    const int iconSize = 40;
    // Centred a little above the middle, so the screens' own hints below stay clear.
    const QPointF centre(width() / 2.0, height() / 2.0 - 30);
    painter.setRenderHint(QPainter::Antialiasing);
    // The icon's lower edge sits on centre.y() and the text starts 8 px below: in a view 300 high,
    // the icon spans 80 to 120 and the text begins at 128.
    painter.drawPixmap(QPointF(centre.x() - iconSize / 2.0, centre.y() - iconSize),
                       Icons::pixmap(failed ? QStringLiteral("no_photography") : QStringLiteral("photo_camera"), faint,
                                     iconSize, devicePixelRatioF()));
    painter.setPen(faint);
    painter.setFont(AppTheme::fontOf(13, 400));
    painter.drawText(QRectF(16, centre.y() + 8, width() - 32, 48), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                     text);
}

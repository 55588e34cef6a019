/*
 * Keeps the whole one-line text apart from the QLabel text, which holds the elided form and is
 * renewed when text, width or font changes. Painting does not use that form: it draws from the
 * kept text and elides it again for the contents rectangle.
 */
#include "widgets/ElidedLabel.h"

#include "utils/DisplayText.h"
#include "widgets/TextShaping.h"

#include <QEvent>
#include <QPainter>

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent)
{
    // The layout may give the label any width, so a long text cannot force its neighbours aside.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    // Eliding measures the whole text: cut it first to what can ever show.
    m_fullText = DisplayText::oneLine(text);
    setAccessibleName(m_fullText);
    setToolTip(QString());
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    const QString shown = TextShaping::elidedOneLine(m_fullText, font(), qMax(0, width()), Qt::ElideRight);
    // QLabel::setText can trigger a new layout pass, so an unchanged result is not set again.
    if (shown != text())
        QLabel::setText(shown);
    setToolTip(shown == DisplayText::singleLine(m_fullText) ? QString() : m_fullText);
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    // The frame and a style sheet's background, then the text as names are drawn.
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    TextShaping::drawOneLine(&painter, QRectF(contentsRect()), m_fullText, Qt::ElideRight, alignment());
}

#pragma once

#include <QFont>
#include <QList>
#include <QString>
#include <QTextLayout>

class QPainter;
class QRectF;

// What a text layout needs beyond the text to draw emoji right, and one-line texts
// (names) drawn through it.
//
// The application font lists the text family first and the colour emoji family after
// it, and a layout picks a font per character: the parts of a joined emoji sequence
// (a woman, a joiner, a heart) may come from different fonts, and a variation selector
// that the emoji font has no glyph for splits the sequence in two, so it is never
// drawn as the one picture it stands for and some parts come out as plain outlines.
// A sequence is therefore given to the emoji font as a whole, with its variation
// selectors moved behind it (its length and cluster bounds stay the same).
namespace TextShaping {

// The text with the variation selectors inside every emoji sequence moved to its end.
QString withEmojiSequencesJoined(QString text);

// Formats that give every emoji sequence of text (as returned above) to the emoji font
// of font's families, offset by `offset`; none when the families hold no emoji font.
QList<QTextLayout::FormatRange> emojiFormats(QStringView text, const QFont &font, int offset = 0);

// Draws a one-line text (a name) in rect: line breaks and controls shown as spaces,
// direction overrides dropped (DisplayText::singleLine), cut with an ellipsis where
// elide says when it does not fit, emoji sequences whole.
void drawOneLine(QPainter *painter, const QRectF &rect, const QString &text, Qt::TextElideMode elide,
                 Qt::Alignment alignment);

// The text drawOneLine shows in width, the ellipsis included.
QString elidedOneLine(const QString &text, const QFont &font, double width, Qt::TextElideMode elide);

} // namespace TextShaping

#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRawFont>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

class QPainter;
class QRectF;

// One line of a broken text: the characters [start, end) and the width of what it
// shows (spaces at its end hang and do not count).
struct TextLineSpan
{
    qsizetype start = 0;
    qsizetype end = 0;
    double width = 0;
};

// Breaks a text into lines of at most width: after spaces, before and after wide
// characters (ideographs, kana, hangul, full-width forms, emoji), never before closing
// or after opening punctuation, anywhere inside a run longer than a line, and at every
// newline. advance gives the width of one character (a whole code point).
QList<TextLineSpan> breakTextLines(QStringView text, double width, const std::function<double(char32_t)> &advance);

// Text drawn straight from one font's glyphs, without the shaping engine, for the
// texts that need none: every character is one the font maps to a glyph of its own
// (Latin, CJK, kana, hangul, common punctuation) or a single emoji, which is drawn
// once from the emoji font and kept as a picture. Shaping costs tens of microseconds
// per string, and the emoji font's glyphs are compressed bitmaps decoded and scaled on
// every use; a scrolled page of messages holds dozens of strings, so the list draws
// what it can this way and leaves the rest (emoji sequences, combining marks, other
// scripts) to the text layout.
//
// What it learns of a font (each character's glyph and advance, each emoji's width and
// picture) is kept for the process, shared by every GlyphText of that font: a chat
// screen opened later draws its first frame from what the earlier ones looked up,
// instead of shaping every emoji and looking up every character again. Used on the
// window's thread only.
class GlyphText
{
public:
    explicit GlyphText(const QFont &font);

    const QFont &font() const { return m_font; }
    double ascent() const { return m_ascent; }
    double descent() const { return m_descent; }

    // Whether every character can be drawn from the font's own glyphs one by one.
    bool canDraw(QStringView text) const;
    double advance(char16_t c) const;
    double width(QStringView text) const;
    // One line ready to draw: the font's glyphs and the emoji, each at its pen
    // position (the baseline at y, starting at x).
    struct Line
    {
        QGlyphRun glyphs;
        QList<std::pair<QPointF, char32_t>> emoji;
    };
    Line line(QStringView text, double x, double y) const;
    void drawLine(QPainter *painter, const Line &line, const QPointF &origin) const;
    // The width of one code point (zero for a variation selector).
    double advanceOf(char32_t c) const;
    // The text cut in the middle with an ellipsis to fit width (unchanged when it fits).
    QString elidedMiddle(const QString &text, double width) const;
    // Draws one line in rect with the alignment, through the shaping engine when the
    // text needs it.
    void draw(QPainter *painter, const QRectF &rect, const QString &text, Qt::Alignment alignment) const;

private:
    struct Glyph
    {
        quint32 index = 0;
        float advance = 0;
        bool supported = false;
    };
    // What is known of one font, for every GlyphText of it.
    struct FontTables
    {
        QHash<char16_t, Glyph> glyphs;
        QHash<char32_t, double> emojiAdvances;
    };
    static std::shared_ptr<FontTables> tablesFor(const QFont &font);
    const Glyph &glyph(char16_t c) const;
    double emojiAdvance(char32_t c) const;
    QPixmap emojiPicture(char32_t c, qreal ratio) const;

    QFont m_font;
    QRawFont m_raw;
    double m_ascent = 0;
    double m_descent = 0;
    std::shared_ptr<FontTables> m_tables;
    // The pictures this one drew with, so a full process cache never takes them away
    // from under it (the others live in QPixmapCache).
    mutable QHash<quint64, QPixmap> m_emojiPictures;
};

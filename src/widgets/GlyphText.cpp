/*
 * Breaks text into lines and paints single lines from a font's own glyphs, with emoji as small
 * pictures. width, line and drawLine rely on canDraw having accepted the text, while draw and
 * elidedMiddle ask it themselves and hand other texts to Qt's layout. line turns characters into
 * glyph indexes and pen positions, which drawLine paints at an origin. Glyph and emoji lookups
 * fill tables shared through a static map without a lock, so they have to stay on one thread.
 * breakTextLines stands apart and knows widths through the function it is given.
 */
#include "widgets/GlyphText.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QRectF>

#include <cmath>

namespace {

// Ideographs, kana, hangul, full-width forms and emoji: a line may break before and
// after each of them.
bool isWideBreakable(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF)
           || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF) || (c >= 0x1F000 && c <= 0x1FAFF);
}

bool isClosingPunctuation(char32_t c)
{
    switch (c) {
    case u'、':
    case u'。':
    case u'，':
    case u'．':
    case u'：':
    case u'；':
    case u'？':
    case u'！':
    case u'）':
    case u'」':
    case u'』':
    case u'】':
    case u'〉':
    case u'》':
    case u'〕':
    case u'］':
    case u'｝':
    case u'”':
    case u'’':
    case u'…':
    case u'ー':
    case u'〜':
    case u',':
    case u'.':
    case u':':
    case u';':
    case u'?':
    case u'!':
    case u')':
    case u']':
    case u'}':
        return true;
    default:
        return false;
    }
}

bool isOpeningPunctuation(char32_t c)
{
    switch (c) {
    case u'（':
    case u'「':
    case u'『':
    case u'【':
    case u'〈':
    case u'《':
    case u'〔':
    case u'［':
    case u'｛':
    case u'“':
    case u'‘':
    case u'(':
    case u'[':
    case u'{':
        return true;
    default:
        return false;
    }
}

// The ideographic space 0x3000 also lies in isWideBreakable's first range, so breakTextLines has
// to test for spaces first. A tab is no space here.
bool isSpace(char32_t c)
{
    return c == u' ' || c == 0x3000;
}

// A single emoji code point, drawn as one picture (modifiers and joined sequences are
// left to the text layout).
bool isSingleEmoji(char32_t c)
{
    return c >= 0x1F300 && c <= 0x1FAFF && !(c >= 0x1F3FB && c <= 0x1F3FF);
}

// Variation selector 16, which asks for the colour form of the character before it. It has no
// width, is skipped when drawing and may not be parted from that character.
constexpr char32_t emojiPresentation = 0xFE0F;

bool isLineBreak(char32_t c)
{
    return c == u'\n' || c == 0x2028 || c == 0x2029;
}

// Characters the font's glyphs show one by one, without shaping.
bool isSimpleCharacter(char16_t c)
{
    if (c < 0x20)
        return c == u'\n';
    if (c < 0x0300)
        return c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0xAD;
    // The gaps between the ranges matter: they keep out zero-width and direction characters
    // (0x200B to 0x200F, 0x202A to 0x202E), the tone marks 0x302A to 0x302F and the combining kana
    // marks 0x3099 and 0x309A, which act on the text around them.
    return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x2E80 && c <= 0x2FDF)
           || (c >= 0x3000 && c <= 0x303F && c != 0x302A && c != 0x302B && c != 0x302C && c != 0x302D && c != 0x302E
               && c != 0x302F)
           || (c >= 0x3040 && c <= 0x3098) || (c >= 0x309B && c <= 0x30FF) || (c >= 0x3100 && c <= 0x9FFF)
           || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF01 && c <= 0xFFEF);
}

} // namespace

// Walks the text once and remembers the last permitted break, so an overflow can go back to it
// without measuring again. Empty text gives no line, while a newline at the end gives a last empty
// one: "a\n" yields [0, 1) and [2, 2).
QList<TextLineSpan> breakTextLines(QStringView text, double width, const std::function<double(char32_t)> &advance)
{
    QList<TextLineSpan> lines;
    if (text.isEmpty())
        return lines;
    const qsizetype size = text.size();
    qsizetype start = 0;
    double x = 0;            // width of [start, i)
    double spaces = 0;       // width of the spaces just before i
    qsizetype breakAt = -1;  // the last place a line may end, within the current line
    double breakX = 0;       // x at breakAt
    double breakContent = 0; // width before breakAt without its trailing spaces
    char32_t previous = 0;
    bool previousWide = false;

    for (qsizetype i = 0; i < size;) {
        char32_t c = text[i].unicode();
        qsizetype length = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            length = 2;
        }
        if (c == u'\r') {
            i += length;
            continue;
        }
        if (isLineBreak(c)) {
            // For CR LF the span ends before the carriage return; i > start keeps the look back
            // inside the current line.
            const qsizetype end = i > start && text[i - 1] == u'\r' ? i - 1 : i;
            lines.append({start, end, x - spaces});
            i += length;
            start = i;
            x = spaces = 0;
            breakAt = -1;
            previous = 0;
            previousWide = false;
            continue;
        }
        const double w = advance(c);
        if (isSpace(c)) {
            x += w;
            spaces += w;
            previous = c;
            previousWide = false;
            i += length;
            continue;
        }
        const bool wide = isWideBreakable(c);
        bool breakBefore = previous != 0 && i > start && (spaces > 0 || wide || previousWide);
        // An earlier breakAt stays in place here, so the character before moves down too. With ten
        // units each and a width of 20, the full stop in "好好。" overflows and the break recorded at
        // 1 is used: the lines are "好" and "好。".
        if (isClosingPunctuation(c) || isOpeningPunctuation(previous) || c == emojiPresentation)
            breakBefore = false;
        // In "ab cd" with ten units each, reaching c stores breakAt 3, breakX 30 and breakContent
        // 20: a line ending there holds the space but reports the width of "ab".
        if (breakBefore) {
            breakAt = i;
            breakX = x;
            breakContent = x - spaces;
        }
        if (x - spaces + w > width && i > start && c != emojiPresentation) {
            if (breakAt > start) {
                lines.append({start, breakAt, breakContent});
                start = breakAt;
                x -= breakX;
            } else {
                lines.append({start, i, x - spaces});
                start = i;
                x = 0;
            }
            // The recorded break is not beyond the new start, so it must not be used again.
            breakAt = -1;
            // What moved down may itself be longer than a line: break it anywhere.
            if (x + w > width && i > start) {
                lines.append({start, i, x});
                start = i;
                x = 0;
            }
        }
        x += w;
        spaces = 0;
        previous = c;
        previousWide = wide;
        i += length;
    }
    lines.append({start, size, x - spaces});
    return lines;
}

std::shared_ptr<GlyphText::FontTables> GlyphText::tablesFor(const QFont &font)
{
    // A handful of fonts (the message text, times, file names and sizes) in the whole
    // run, each a few hundred characters and emoji: kept until the process ends. Only
    // numbers live here; the pictures are QPixmapCache's, which goes with the application.
    static QHash<QString, std::shared_ptr<FontTables>> tables;
    std::shared_ptr<FontTables> &shared = tables[font.key()];
    if (!shared)
        shared = std::make_shared<FontTables>();
    return shared;
}

GlyphText::GlyphText(const QFont &font) : m_font(font), m_raw(QRawFont::fromFont(font)), m_tables(tablesFor(font))
{
    const QFontMetricsF metrics(font);
    m_ascent = metrics.ascent();
    m_descent = metrics.descent();
}

// Looks a UTF-16 unit up once per font and remembers the answer, also for units the font cannot
// show, which keep advance 0. The reference points into the hash table, where a later insertion
// may move the entry, so use it before the next lookup.
const GlyphText::Glyph &GlyphText::glyph(char16_t c) const
{
    QHash<char16_t, Glyph> &glyphs = m_tables->glyphs;
    auto it = glyphs.find(c);
    if (it != glyphs.end())
        return it.value();
    Glyph g;
    if (m_raw.isValid() && isSimpleCharacter(c) && c != u'\n' && m_raw.supportsCharacter(QChar(c))) {
        const QList<quint32> indexes = m_raw.glyphIndexesForString(QString(QChar(c)));
        // Index 0 is a font's missing-glyph box, so it counts as unsupported.
        if (indexes.size() == 1 && indexes.first() != 0) {
            const QList<QPointF> advances = m_raw.advancesForGlyphIndexes(indexes);
            g.index = indexes.first();
            g.advance = advances.isEmpty() ? 0 : float(advances.first().x());
            g.supported = true;
        }
    }
    return glyphs.insert(c, g).value();
}

// Joins surrogate pairs into code points and stops as soon as visit answers false. An unpaired
// surrogate is passed on alone; canDraw then refuses it, since it lies in none of
// isSimpleCharacter's ranges.
template <typename Visit>
static bool forEachCodePoint(QStringView text, Visit visit)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            ++i;
        }
        if (!visit(c))
            return false;
    }
    return true;
}

bool GlyphText::canDraw(QStringView text) const
{
    return forEachCodePoint(text, [this](char32_t c) {
        // Emoji are tested before the font is asked, since they lie beyond the 16 bits glyph
        // takes. Skin-tone modifiers and joiners pass neither test, so a text with such a sequence
        // is refused whole.
        if (c == u'\n' || c == emojiPresentation || isSingleEmoji(c))
            return true;
        return c < 0x10000 && glyph(char16_t(c)).supported;
    });
}

double GlyphText::emojiAdvance(char32_t c) const
{
    QHash<char32_t, double> &advances = m_tables->emojiAdvances;
    auto it = advances.constFind(c);
    if (it != advances.cend())
        return it.value();
    const double advance = QFontMetricsF(m_font).horizontalAdvance(QString::fromUcs4(&c, 1));
    advances.insert(c, advance);
    return advance;
}

QPixmap GlyphText::emojiPicture(char32_t c, qreal ratio) const
{
    // Code point and pixel ratio share one key, so each density gets its own picture: U+1F600 at
    // ratio 1.5 gives 0x1F600 shifted up 16 bits plus 150, which is 0x1F6000096.
    const quint64 key = (quint64(c) << 16) | quint64(std::lround(ratio * 100) & 0xFFFF);
    auto it = m_emojiPictures.constFind(key);
    if (it != m_emojiPictures.cend())
        return it.value();
    const QString cacheKey = QStringLiteral("velmora-emoji|") + m_font.key() + u'|' + QString::number(key, 16);
    QPixmap cached;
    if (QPixmapCache::find(cacheKey, &cached)) {
        m_emojiPictures.insert(key, cached);
        return cached;
    }
    // Leaves one pixel of room on each side. The same 1 appears in drawText below and in
    // drawLine's offset; change them together.
    const QSize size(int(std::ceil(emojiAdvance(c))) + 2, int(std::ceil(m_ascent + m_descent)) + 2);
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, so it has to be cleared before drawing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setFont(m_font);
    painter.drawText(QPointF(1, 1 + m_ascent), QString::fromUcs4(&c, 1));
    painter.end();
    const QPixmap picture = QPixmap::fromImage(image);
    m_emojiPictures.insert(key, picture);
    QPixmapCache::insert(cacheKey, picture);
    return picture;
}

double GlyphText::advanceOf(char32_t c) const
{
    if (c == emojiPresentation)
        return 0;
    if (isSingleEmoji(c))
        return emojiAdvance(c);
    return c < 0x10000 ? glyph(char16_t(c)).advance : 0;
}

double GlyphText::advance(char16_t c) const
{
    return glyph(c).advance;
}

double GlyphText::width(QStringView text) const
{
    double total = 0;
    forEachCodePoint(text, [&](char32_t c) {
        total += advanceOf(c);
        return true;
    });
    return total;
}

// Needs a text canDraw has accepted: glyph receives the code point cut to 16 bits, and an
// unsupported one would put index 0 in the run. From x 0 with advances of 8, 18 and 8, a letter,
// an emoji and a letter land at 0, 8 and 26.
GlyphText::Line GlyphText::line(QStringView text, double x, double y) const
{
    Line line;
    QList<quint32> indexes;
    QList<QPointF> positions;
    indexes.reserve(text.size());
    positions.reserve(text.size());
    forEachCodePoint(text, [&](char32_t c) {
        if (c == u'\n' || c == emojiPresentation)
            return true;
        if (isSingleEmoji(c)) {
            line.emoji.append({QPointF(x, y), c});
            x += emojiAdvance(c);
            return true;
        }
        const Glyph &g = glyph(char16_t(c));
        indexes.append(g.index);
        positions.append(QPointF(x, y));
        x += g.advance;
        return true;
    });
    line.glyphs.setRawFont(m_raw);
    line.glyphs.setGlyphIndexes(indexes);
    line.glyphs.setPositions(positions);
    return line;
}

void GlyphText::drawLine(QPainter *painter, const Line &line, const QPointF &origin) const
{
    if (!line.glyphs.glyphIndexes().isEmpty())
        painter->drawGlyphRun(origin, line.glyphs);
    if (line.emoji.isEmpty())
        return;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // position is the pen point on the baseline. Inside the picture that point lies 1 pixel in and
    // 1 plus the ascent down, so the offset gives the picture's top left corner.
    for (const auto &[position, c] : line.emoji)
        painter->drawPixmap(origin + position - QPointF(1, 1 + m_ascent), emojiPicture(c, ratio));
}

QString GlyphText::elidedMiddle(const QString &text, double width) const
{
    if (!canDraw(text))
        return QFontMetricsF(m_font).elidedText(text, Qt::ElideMiddle, width);
    if (this->width(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    // When the ellipsis alone is wider than width, room is negative, the loop stops at once and
    // the result is the ellipsis by itself.
    const double room = width - this->width(ellipsis);
    qsizetype left = 0;
    qsizetype right = text.size();
    double used = 0;
    // Take characters from both ends in turn while they fit.
    bool fromLeft = true;
    // Eight letters "abcdefgh" of 10 units in a width of 50, with an ellipsis of 10, leave room
    // for 40: a, h, b and g are taken and the result is "ab…gh".
    while (left < right) {
        const qsizetype next = fromLeft ? left : right - 1;
        // Stops at a surrogate so that a pair is not cut in half, even when room is left.
        if (text.at(next).isSurrogate())
            break;
        const double w = glyph(text.at(next).unicode()).advance;
        if (used + w > room)
            break;
        used += w;
        if (fromLeft)
            ++left;
        else
            --right;
        fromLeft = !fromLeft;
    }
    return text.left(left) + ellipsis + text.mid(right);
}

void GlyphText::draw(QPainter *painter, const QRectF &rect, const QString &text, Qt::Alignment alignment) const
{
    if (text.isEmpty())
        return;
    if (!canDraw(text)) {
        painter->setFont(m_font);
        painter->drawText(rect, int(alignment), text);
        return;
    }
    const double w = width(text);
    double x = rect.left();
    if (alignment & Qt::AlignRight)
        x = rect.right() - w;
    else if (alignment & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - w) / 2;
    // Centres ascent plus descent in the rect, whatever vertical flags are given, then goes down
    // to the baseline: height 30 with ascent 15 and descent 5 puts it 20 below the top.
    const double y = rect.top() + (rect.height() - (m_ascent + m_descent)) / 2 + m_ascent;
    drawLine(painter, line(text, x, y), QPointF(0, 0));
}

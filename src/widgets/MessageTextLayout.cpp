/*
 * Breaks a message's text into lines and draws it, doing the costly shaping only for the pieces
 * that are asked for. The text is cut into pieces whose line counts are first estimated from
 * character advances, then replaced by real counts when a piece gets its QTextLayout. Lines stand
 * at one fixed pitch, so a y position turns into a line number by division, and that number leads
 * to a piece through the running firstLine values. Any piece laid out can change its count, so
 * placePieces has to run before those values are used again. Drawing, hit tests and timed
 * background steps share this state.
 */
#include "widgets/MessageTextLayout.h"

#include "widgets/TextShaping.h"

#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Single UTF-16 units are passed here too, and surrogates lie above the threshold, so half of an
// emoji counts as wide; pieceEnd excludes them itself.
bool isWide(char32_t c)
{
    return c >= 0x2E80;
}

bool isSentenceEnd(QChar c)
{
    switch (c.unicode()) {
    case u'.':
    case u'!':
    case u'?':
    case u'。':
    case u'！':
    case u'？':
        return true;
    default:
        return false;
    }
}

// A place inside a run of characters where a piece may end without cutting a character
// or an emoji sequence apart.
bool cutsNothing(QStringView text, qsizetype at)
{
    // Both ends of the text are free places, which also keeps the reads at and before this
    // position in range.
    if (at <= 0 || at >= text.size())
        return true;
    const QChar c = text.at(at);
    const QChar before = text.at(at - 1);
    // The joiner 0x200D is refused on both sides of the cut, as it binds the character before it
    // to the one after.
    return !c.isLowSurrogate() && !c.isMark() && c.unicode() != 0x200D && c.unicode() != 0xFE0F
           && before.unicode() != 0x200D && c.unicode() != 0xDB40; // 0xDB40: a tag character follows
}

// Where a paragraph longer than a piece ends its piece: after a sentence's end, else
// after a space, else after a wide character, in the last quarter of the room; else at
// the room's end.
qsizetype pieceEnd(QStringView text, qsizetype start, qsizetype room)
{
    // The caller must have more than room characters left, as the scans read up to limit - 1. With
    // start 0 and room 1000, i runs from 999 down to 751, so a piece found here ends between 752
    // and 1000.
    const qsizetype limit = start + room;
    const qsizetype earliest = start + room * 3 / 4;
    for (qsizetype i = limit - 1; i > earliest; --i) {
        // A narrow full stop counts only with a space after it, so "3.14" is not cut; the wide
        // marks below need none.
        if (text.at(i).isSpace() && isSentenceEnd(text.at(i - 1)))
            return i + 1;
        if (isSentenceEnd(text.at(i)) && isWide(text.at(i).unicode()))
            return i + 1;
    }
    for (qsizetype i = limit - 1; i > earliest; --i) {
        if (text.at(i).isSpace())
            return i + 1;
    }
    for (qsizetype i = limit - 1; i > earliest; --i) {
        if (isWide(text.at(i).unicode()) && !text.at(i).isSurrogate() && cutsNothing(text, i + 1))
            return i + 1;
    }
    qsizetype at = limit;
    // Stops one character past start at the latest, so a piece is never empty and the splitting
    // loop moves on.
    while (at > start + 1 && !cutsNothing(text, at))
        --at;
    return at;
}

} // namespace

// ---------------------------------------------------------------------------------------

TextLineEstimator::TextLineEstimator(const QFont &font) : m_font(font)
{
    // One emoji's advance stands for every code point above 0xFFFF, which keeps the table below to
    // 65,536 entries.
    m_wideAdvance = QFontMetricsF(font).horizontalAdvance(QStringLiteral("\U0001F600"));
}

// Measures a character once and keeps the result. The table, 256 KB of floats, is made at the
// first call; -1 marks an entry not measured yet, since 0 is a real advance for some characters.
double TextLineEstimator::advanceOf(char32_t codePoint) const
{
    if (codePoint >= 0x10000)
        return m_wideAdvance;
    if (m_advances.empty())
        m_advances.assign(0x10000, -1.0f);
    float &advance = m_advances[codePoint];
    if (advance < 0)
        advance = float(QFontMetricsF(m_font).horizontalAdvance(QChar(char16_t(codePoint))));
    return advance;
}

// Estimates without breaking the text: total advance over usable line width. An empty paragraph
// has sum 0 and takes one line. With width 300, sum 1000 and 20 words, a word is 50, the waste 25,
// and 1000 / 275 rounds up to 4 lines.
int TextLineEstimator::paragraphLines(QStringView text, double width) const
{
    double sum = 0;
    int words = 1;
    bool joined = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            ++i;
        }
        // The parts of a joined emoji sequence are drawn as one.
        if (joined) {
            joined = false;
            continue;
        }
        if (c == 0x200D) {
            joined = true;
            continue;
        }
        // A line can break next to a wide character without a space, so each counts as a word and
        // keeps the average word short.
        if (c == u' ' || isWide(c))
            ++words;
        sum += advanceOf(c);
    }
    if (sum <= width)
        return 1;
    // A line that breaks between words leaves on average half a word empty at its end;
    // words longer than a line break anywhere.
    const double word = sum / words;
    const double waste = word > width ? 0 : std::min(word, width / 3) / 2;
    return std::max(2, int(std::ceil(sum / std::max(1.0, width - waste))));
}

// Counts the paragraphs' lines one by one. The loop runs to i == size so that the end of the text
// closes the last paragraph: "a\n" gives 2 lines, though an empty text gives 0.
int TextLineEstimator::lines(QStringView text, double width) const
{
    if (text.isEmpty())
        return 0;
    int total = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\n' && text[i] != QChar::LineSeparator)
            continue;
        QStringView paragraph = text.mid(start, i - start);
        if (paragraph.endsWith(u'\r'))
            paragraph.chop(1);
        total += paragraphLines(paragraph, width);
        start = i + 1;
    }
    return total;
}

// ---------------------------------------------------------------------------------------

struct MessageTextLayout::Piece
{
    // Half-open range in m_text. A newline the text was split at belongs to no piece, so the next
    // start may be one past this end.
    qsizetype start = 0;
    qsizetype end = 0;
    int lines = 0;     // estimated until laid out
    int firstLine = 0; // of the whole text
    double naturalWidth = 0;
    // Null until the piece is laid out; the other methods test it to tell real values from
    // estimates.
    std::unique_ptr<QTextLayout> layout;
    QList<UrlMatch> links; // positions in the whole text; found when laid out
};

MessageTextLayout::MessageTextLayout(const QString &text, const Style &style, int width,
                                     const TextLineEstimator &estimator)
    : m_text(text), m_style(style), m_width(std::max(1, width))
{
    // Positions taken and returned by the methods below count in the text after this replacement,
    // not in the string passed in.
    m_text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    if (m_text.isEmpty())
        return;
    splitIntoPieces(estimator);
    // A text of one piece has its exact line count and width from the start; only longer ones
    // begin with estimates.
    if (m_pieces.size() == 1)
        layOut(m_pieces.front());
    placePieces();
}

// Defined here because destroying the pieces needs the complete Piece type.
MessageTextLayout::~MessageTextLayout() = default;

qsizetype MessageTextLayout::pieceCount() const
{
    return qsizetype(m_pieces.size());
}

void MessageTextLayout::splitIntoPieces(const TextLineEstimator &estimator)
{
    const QStringView text(m_text);
    qsizetype start = 0;
    while (start < text.size()) {
        Piece piece;
        piece.start = start;
        qsizetype next = text.size();
        bool atNewline = false;
        if (text.size() - start <= pieceChars) {
            piece.end = text.size();
        } else {
            // The last paragraph's end in the room, unless it leaves the piece short.
            const qsizetype newline = text.left(start + pieceChars).lastIndexOf(u'\n');
            // The search covers the text from its beginning, so it may find a newline before start
            // or none (-1); both fail this test. With room for 1000, only a newline more than 250
            // characters into the piece is taken.
            if (newline > start + pieceChars / 4) {
                piece.end = newline;
                next = newline + 1;
                atNewline = true;
            } else {
                piece.end = pieceEnd(text, start, pieceChars);
                next = piece.end;
            }
        }
        // At least one line each, so no two pieces share a firstLine and the search in pieceAtLine
        // stays unambiguous.
        piece.lines = std::max(1, estimator.lines(text.mid(piece.start, piece.end - piece.start), m_width));
        m_pieces.push_back(std::move(piece));
        start = next;
        // A text that ends with a line break ends with an empty line.
        if (start == text.size() && atNewline) {
            Piece last;
            last.start = last.end = start;
            last.lines = 1;
            m_pieces.push_back(std::move(last));
        }
    }
    m_waiting = qsizetype(m_pieces.size());
}

// Replaces the estimate with real lines. The caller must run placePieces afterwards, as the pieces
// behind this one may have moved.
void MessageTextLayout::layOut(Piece &piece)
{
    // Also keeps m_waiting from being counted down twice for one piece.
    if (piece.layout)
        return;
    QString shown = m_text.mid(piece.start, piece.end - piece.start);
    // Links are looked for before typed newlines become line separators, which the
    // address pattern would run through; both have the same length.
    for (UrlMatch link : UrlUtils::findUrls(shown)) {
        link.start += piece.start;
        link.end += piece.start;
        piece.links.append(link);
    }
    shown.replace(u'\n', QChar::LineSeparator);
    // Link formats and cursor positions are used on this string and on m_text alike, offset only
    // by piece.start.
    shown = TextShaping::withEmojiSequencesJoined(shown);
    auto layout = std::make_unique<QTextLayout>(shown, m_style.font);
    QList<QTextLayout::FormatRange> formats = TextShaping::emojiFormats(shown, m_style.font);
    for (const UrlMatch &link : std::as_const(piece.links))
        formats.append({int(link.start - piece.start), int(link.end - link.start), m_style.linkFormat});
    layout->setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    int lines = 0;
    double natural = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(m_width);
        line.setPosition(QPointF(0, lines * m_style.lineHeight + (m_style.lineHeight - line.height()) / 2));
        natural = std::max(natural, line.naturalTextWidth());
        ++lines;
    }
    layout->endLayout();
    piece.lines = std::max(1, lines);
    piece.naturalWidth = natural;
    piece.layout = std::move(layout);
    --m_waiting;
}

// Pieces of 3, 5 and 2 lines start at 0, 3 and 8, with 10 lines in all.
void MessageTextLayout::placePieces()
{
    int line = 0;
    for (Piece &piece : m_pieces) {
        piece.firstLine = line;
        line += piece.lines;
    }
    m_lineCount = line;
}

double MessageTextLayout::naturalWidth() const
{
    double widest = 0;
    for (const Piece &piece : m_pieces) {
        // While any piece is only estimated its width is unknown, so the full width is claimed.
        if (!piece.layout)
            return m_width;
        widest = std::max(widest, piece.naturalWidth);
    }
    return widest;
}

// The time is checked after a piece, so each call lays out at least one waiting piece even with a
// budget of 0. Pieces already laid out by drawing or hit tests are passed over.
bool MessageTextLayout::layOutMore(qint64 budgetNs)
{
    QElapsedTimer spent;
    spent.start();
    bool changed = false;
    while (m_waiting > 0 && m_nextToLayOut < qsizetype(m_pieces.size())) {
        Piece &piece = m_pieces[std::size_t(m_nextToLayOut++)];
        if (piece.layout)
            continue;
        layOut(piece);
        changed = true;
        if (spent.nsecsElapsed() > budgetNs)
            break;
    }
    if (changed)
        placePieces();
    return isComplete();
}

MessageTextLayout::Piece *MessageTextLayout::pieceAtLine(int line)
{
    if (m_pieces.empty() || line < 0 || line >= m_lineCount)
        return nullptr;
    // Laying a piece out moves the pieces after it: look again until the one found is laid.
    for (;;) {
        // Finds the first piece starting after the line; the one before it holds the line. As the
        // first piece starts at 0 and line is not negative, there is always one before.
        auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), line,
                                   [](int l, const Piece &piece) { return l < piece.firstLine; });
        Piece &piece = *(it - 1);
        if (piece.layout)
            return line < piece.firstLine + piece.lines ? &piece : nullptr;
        layOut(piece);
        placePieces();
        if (line >= m_lineCount)
            return nullptr;
    }
}

void MessageTextLayout::draw(QPainter *painter, const QPointF &origin, const QRectF &visible, int selectionStart,
                             int selectionEnd, const QColor &veil)
{
    if (m_pieces.empty())
        return;
    const double pitch = m_style.lineHeight;
    const int firstLine = std::max(0, int(std::floor((visible.top() - origin.y()) / pitch)));
    const int lastLine = int(std::floor((visible.bottom() - origin.y()) / pitch));
    if (lastLine < firstLine)
        return;
    // Lay out what shows first: that moves the pieces after it.
    for (int line = firstLine; line <= lastLine; ++line) {
        Piece *piece = pieceAtLine(line);
        if (!piece)
            break;
        // The loop's own increment then lands on the next piece's first line.
        line = piece->firstLine + piece->lines - 1;
    }
    for (int line = firstLine; line <= lastLine;) {
        Piece *piece = pieceAtLine(line);
        if (!piece)
            break;
        const QPointF top(origin.x(), origin.y() + piece->firstLine * pitch);
        // The selection is in positions of the whole text; cut to this piece, it is empty when
        // from reaches to.
        const int from = std::max<int>(selectionStart, int(piece->start));
        const int to = std::min<int>(selectionEnd, int(piece->end));
        if (from < to) {
            for (int i = 0; i < piece->layout->lineCount(); ++i) {
                const QTextLine l = piece->layout->lineAt(i);
                const int lineFrom = std::max(from - int(piece->start), l.textStart());
                const int lineTo = std::min(to - int(piece->start), l.textStart() + l.textLength());
                if (lineFrom >= lineTo)
                    continue;
                const double left = l.cursorToX(lineFrom);
                const double right = l.cursorToX(lineTo);
                // Filled before the text is drawn, so the glyphs lie over the veil; the full pitch
                // leaves no gaps between selected lines.
                painter->fillRect(QRectF(top.x() + left, top.y() + i * pitch, right - left, pitch), veil);
            }
        }
        piece->layout->draw(painter, top, {}, visible);
        line = piece->firstLine + piece->lines;
    }
}

QTextLine MessageTextLayout::lineAt(const QPointF &point, Piece **found)
{
    *found = nullptr;
    const int line = int(std::floor(point.y() / m_style.lineHeight));
    Piece *piece = pieceAtLine(line);
    if (!piece)
        return {};
    *found = piece;
    return piece->layout->lineAt(line - piece->firstLine);
}

// Takes a point relative to the text's top left corner. Above the text gives 0, below it the
// text's end. The lookup may lay out a piece and so change the line count.
int MessageTextLayout::cursorAt(const QPointF &point)
{
    if (point.y() < 0 || m_pieces.empty())
        return 0;
    Piece *piece = nullptr;
    const QTextLine line = lineAt(point, &piece);
    if (!piece || !line.isValid())
        return int(m_text.size());
    return int(piece->start) + line.xToCursor(point.x(), QTextLine::CursorBetweenCharacters);
}

QString MessageTextLayout::linkAt(const QPointF &point)
{
    if (point.y() < 0)
        return {};
    Piece *piece = nullptr;
    const QTextLine line = lineAt(point, &piece);
    if (!piece || !line.isValid() || piece->links.isEmpty())
        return {};
    // xToCursor gives the nearest position even beside the text, so without this the empty space
    // after a link ending a line would act as the link.
    if (point.x() < line.x() || point.x() >= line.x() + line.naturalTextWidth())
        return {};
    const qsizetype at = piece->start + line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
    for (const UrlMatch &link : std::as_const(piece->links)) {
        if (at >= link.start && at < link.end)
            return link.url;
    }
    return {};
}

QString MessageTextLayout::textBetween(int start, int end) const
{
    start = std::clamp(start, 0, int(m_text.size()));
    // Clamped against start, so a reversed range such as 8 to 3 gives an empty string.
    end = std::clamp(end, start, int(m_text.size()));
    return m_text.mid(start, end - start);
}

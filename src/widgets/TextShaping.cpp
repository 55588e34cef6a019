/*
 * Finds emoji sequences in UTF-16 text and prepares them so that one font draws each joined one
 * whole, then draws single lines that way. forEachSequence is the shared scanner:
 * withEmojiSequencesJoined uses it to move variation selectors, emojiFormats to mark ranges for
 * the emoji family. drawOneLine runs the chain in a fixed order: elide, move selectors, compute
 * formats, lay out, align, paint. The formats come after the first two steps because their ranges
 * are positions in the final string.
 */
#include "widgets/TextShaping.h"

#include "utils/DisplayText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextCharFormat>

namespace {

constexpr char32_t variationSelector = 0xFE0F;
constexpr char32_t joiner = 0x200D;

// Characters an emoji sequence starts with: the pictographs of the emoji planes and of
// the symbol blocks that have an emoji form.
bool isPictograph(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF)
           || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x25A0 && c <= 0x25FF)
           || c == 0x00A9 || c == 0x00AE || c == 0x203C || c == 0x2049 || c == 0x2122 || c == 0x2139 || c == 0x2934
           || c == 0x2935 || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299;
}

// What may follow a pictograph inside its sequence besides a joiner and the next one.
bool isSequenceMark(char32_t c)
{
    // The range 0x1F3FB to 0x1F3FF also lies inside the first range of isPictograph, so such a
    // character continues a sequence it follows but starts one when it stands alone.
    return c == variationSelector || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || c == 0x20E3;
}

struct CodePoint
{
    char32_t value = 0;
    qsizetype length = 0;
};

CodePoint codePointAt(QStringView text, qsizetype i)
{
    const char16_t unit = text[i].unicode();
    // A surrogate without its partner is returned as itself with length 1, so a scan still
    // advances and does not read past the end. The index i must be inside text.
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(unit, text[i + 1].unicode()), 2};
    return {unit, 1};
}

// A half-open range, start included and end not, counted in UTF-16 units rather than code points,
// so it fits QString positions and layout ranges directly.
struct Sequence
{
    qsizetype start = 0;
    qsizetype end = 0;
    bool joined = false; // more than one pictograph, or one with marks
    int selectors = 0;   // variation selectors inside it
    bool selectorsAtEnd = true;
};

// Calls visit for every emoji sequence of text, in order.
template <typename Visit>
void forEachSequence(QStringView text, Visit visit)
{
    qsizetype i = 0;
    while (i < text.size()) {
        const CodePoint first = codePointAt(text, i);
        if (!isPictograph(first.value)) {
            i += first.length;
            continue;
        }
        Sequence sequence;
        sequence.start = i;
        i += first.length;
        // Regional characters pair up two at a time: four in a row give two sequences, and a
        // leftover third stands alone with joined false.
        const bool regional = first.value >= 0x1F1E6 && first.value <= 0x1F1FF;
        if (regional && i < text.size()) {
            const CodePoint second = codePointAt(text, i);
            if (second.value >= 0x1F1E6 && second.value <= 0x1F1FF) {
                i += second.length;
                sequence.joined = true;
            }
        }
        while (i < text.size()) {
            const CodePoint next = codePointAt(text, i);
            if (isSequenceMark(next.value)) {
                if (next.value == variationSelector)
                    ++sequence.selectors;
                i += next.length;
                sequence.joined = true;
                continue;
            }
            // A joiner counts only with a pictograph right after it; otherwise it ends the
            // sequence and stays outside. Selectors counted so far now have another pictograph
            // behind them, so they are no longer at the end.
            if (next.value == joiner && i + 1 < text.size() && isPictograph(codePointAt(text, i + 1).value)) {
                if (sequence.selectors > 0)
                    sequence.selectorsAtEnd = false;
                i += 1 + codePointAt(text, i + 1).length;
                sequence.joined = true;
                continue;
            }
            break;
        }
        sequence.end = i;
        visit(sequence);
    }
}

QString emojiFamilyOf(const QFont &font)
{
    for (const QString &family : font.families()) {
        if (family.contains(QLatin1String("Emoji"), Qt::CaseInsensitive))
            return family;
    }
    return {};
}

} // namespace

namespace TextShaping {

QString withEmojiSequencesJoined(QString text)
{
    // Collected first and changed afterwards, because the scan reads text through a view that
    // editing could leave dangling.
    QList<Sequence> moved;
    forEachSequence(text, [&moved](const Sequence &sequence) {
        if (!sequence.selectorsAtEnd)
            moved.append(sequence);
    });
    for (const Sequence &sequence : std::as_const(moved)) {
        QString joined;
        joined.reserve(sequence.end - sequence.start);
        for (qsizetype i = sequence.start; i < sequence.end; ++i) {
            if (text.at(i) != QChar(variationSelector))
                joined.append(text.at(i));
        }
        // The selectors dropped above are put back here, so the length is unchanged and the starts
        // of later sequences stay valid. U+2764 U+FE0F U+200D U+1F525 takes five units and becomes
        // U+2764 U+200D U+1F525 U+FE0F, still five.
        joined.append(QString(sequence.selectors, QChar(variationSelector)));
        text.replace(sequence.start, joined.size(), joined);
    }
    return text;
}

QList<QTextLayout::FormatRange> emojiFormats(QStringView text, const QFont &font, int offset)
{
    QList<QTextLayout::FormatRange> formats;
    const QString family = emojiFamilyOf(font);
    if (family.isEmpty())
        return formats;
    QTextCharFormat emoji;
    emoji.setFontFamilies(QStringList{family});
    forEachSequence(text, [&](const Sequence &sequence) {
        // A lone pictograph without marks gets no format and is left to the layout's own font
        // choice.
        if (sequence.joined)
            formats.append({int(offset + sequence.start), int(sequence.end - sequence.start), emoji});
    });
    return formats;
}

QString elidedOneLine(const QString &text, const QFont &font, double width, Qt::TextElideMode elide)
{
    const QString line = DisplayText::singleLine(text);
    return elide == Qt::ElideNone ? line : QFontMetricsF(font).elidedText(line, elide, width);
}

void drawOneLine(QPainter *painter, const QRectF &rect, const QString &text, Qt::TextElideMode elide,
                 Qt::Alignment alignment)
{
    if (text.isEmpty())
        return;
    const QFont font = painter->font();
    const QString shown = withEmojiSequencesJoined(elidedOneLine(text, font, rect.width(), elide));
    QTextLayout layout(shown, font);
    layout.setFormats(emojiFormats(shown, font));
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid())
        return;
    const double width = line.naturalTextWidth();
    // Centring a 60 wide text in a 100 wide rect starts it 20 in from the left; a 140 wide one
    // starts 20 before the left edge and overhangs both sides equally.
    double x = rect.left();
    if (alignment & Qt::AlignRight)
        x = rect.right() - width;
    else if (alignment & Qt::AlignHCenter)
        x = rect.left() + (rect.width() - width) / 2;
    double y = rect.top() + (rect.height() - line.height()) / 2;
    if (alignment & Qt::AlignTop)
        y = rect.top();
    else if (alignment & Qt::AlignBottom)
        y = rect.bottom() - line.height();
    // The text can still be wider than rect, with Qt::ElideNone or because elidedText measured it
    // without the emoji formats. Only then is a clip set, inside the one the painter already has,
    // and undone by restore.
    if (width <= rect.width()) {
        layout.draw(painter, QPointF(x, y));
        return;
    }
    painter->save();
    painter->setClipRect(rect, Qt::IntersectClip);
    layout.draw(painter, QPointF(x, y));
    painter->restore();
}

} // namespace TextShaping

#pragma once

#include "utils/UrlUtils.h"

#include <QFont>
#include <QList>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>

#include <memory>
#include <vector>

class QPainter;

// How many lines a text takes at a width, guessed from the widths of its characters
// without shaping it: a text that fits on one line (nearly every chat message) is told
// exactly; a longer one is close, and a row is measured exactly when it is shown.
class TextLineEstimator
{
public:
    explicit TextLineEstimator(const QFont &font);
    int lines(QStringView text, double width) const;
    // How many lines of width the characters [start, end) of text take, wrapped; 1 for none.
    int paragraphLines(QStringView text, double width) const;

private:
    double advanceOf(char32_t codePoint) const;

    QFont m_font;
    // Advances by code point: a flat table for the Basic Multilingual Plane (filled on
    // first use), and one width for everything beyond it (emoji).
    mutable std::vector<float> m_advances;
    double m_wideAdvance = 0;
};

// One message's text laid out by QTextLayout for one width, with Qt's line breaking,
// its links styled, its emoji sequences whole (TextShaping), on lines of a fixed pitch.
//
// A text is laid out in pieces of its paragraphs, each piece a QTextLayout of at most
// pieceChars characters: a short text is one piece, laid out at once; a long one (a
// pasted log or note) has its pieces laid out when they are drawn or hit, and the rest
// a few at a time (layOutMore) until all are done, so no frame waits for a whole
// hundred thousand characters. A paragraph longer than a piece is split after a
// sentence's end or a space near the piece's end; that line ends there. Until every
// piece is laid out, the ones not yet laid out count with their estimated lines.
//
// Positions are in the laid-out text: the text with "\r\n" as "\n" (shownText()).
class MessageTextLayout
{
public:
    static constexpr qsizetype pieceChars = 2000;

    struct Style
    {
        QFont font;
        double lineHeight = 0;
        QTextCharFormat linkFormat;
    };

    MessageTextLayout(const QString &text, const Style &style, int width, const TextLineEstimator &estimator);
    ~MessageTextLayout();

    const QString &shownText() const { return m_text; }
    int lineCount() const { return m_lineCount; }
    bool isComplete() const { return m_waiting == 0; }
    // The widest line (the width when lines wrap).
    double naturalWidth() const;
    qsizetype pieceCount() const;

    // Lays out the next pieces until budgetNs has been spent; answers whether all are.
    bool layOutMore(qint64 budgetNs);

    // Draws the lines that cross visible (in the painter's coordinates) with the text's
    // top left at origin; the characters [selectionStart, selectionEnd) on the veil.
    void draw(QPainter *painter, const QPointF &origin, const QRectF &visible, int selectionStart = 0,
              int selectionEnd = 0, const QColor &veil = {});

    // The position between characters nearest a point (relative to the text's top left):
    // 0 above the text, its length below it.
    int cursorAt(const QPointF &point);
    // The link under a point, or empty.
    QString linkAt(const QPointF &point);

    // The characters [start, end) of the shown text.
    QString textBetween(int start, int end) const;

private:
    struct Piece;
    void splitIntoPieces(const TextLineEstimator &estimator);
    void layOut(Piece &piece);
    void placePieces();
    Piece *pieceAtLine(int line);
    QTextLine lineAt(const QPointF &point, Piece **piece);

    QString m_text;
    Style m_style;
    int m_width = 0;
    std::vector<Piece> m_pieces;
    qsizetype m_nextToLayOut = 0;
    qsizetype m_waiting = 0;
    int m_lineCount = 0;
};

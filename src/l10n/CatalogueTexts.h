#pragma once

#include "l10n/CatalogueKeys.h"

#include <QList>
#include <QString>

#include <array>

// The texts of one locale, read once from its data file (:/l10n/<name>.json, built
// into the program) and kept for the rest of the run. A text with arguments is kept
// as pieces, so filling it is one concatenation and an argument is never scanned
// for placeholders of its own.
class CatalogueTexts
{
public:
    // The shared table of a data file; the first call for a name reads it.
    static const CatalogueTexts &forData(const QString &dataName);

    // The key's text with "{1}"/"{2}" where the arguments go.
    const QString &pattern(CatalogueKey key) const { return m_entries[index(key)].pattern; }
    QString filled(CatalogueKey key, const QString &first, const QString &second) const;

private:
    struct Piece
    {
        QString literal;
        int argument = 0; // 1 or 2 for an argument, 0 for the literal
    };
    struct Entry
    {
        QString pattern;
        QList<Piece> pieces;
    };

    explicit CatalogueTexts(const QString &dataName);
    static int index(CatalogueKey key) { return static_cast<int>(key); }
    static QList<Piece> split(const QString &pattern);

    std::array<Entry, catalogueKeyCount> m_entries;
};

/*
 * Builds the table of texts for one data name and fills in arguments on request. forData() finds
 * or constructs the table under a lock. The constructor reads the JSON resource, falls back to
 * English key by key and hands each pattern to split(), whose pieces filled() later joins. Parsing
 * is thus done at construction, and a finished table is only read.
 */
#include "l10n/CatalogueTexts.h"

#include "config/DebugConfig.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <memory>

// The resource lives in a static library; nothing else references its object
// file, so it has to be registered by hand before the first read.
static void registerCatalogueResource()
{
    // The macro declares a function of the global namespace, so this wrapper cannot move into the
    // unnamed namespace below.
    Q_INIT_RESOURCE(l10n);
}

namespace {

// A missing or unreadable file gives an empty object, so the caller sees each key as absent.
QJsonObject readDataFile(const QString &dataName)
{
    QFile file(QStringLiteral(":/l10n/%1.json").arg(dataName));
    if (!file.open(QIODevice::ReadOnly)) {
        DebugConfig::errorPrint(QStringLiteral("catalogue data missing: ") + dataName);
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        DebugConfig::errorPrint(QStringLiteral("catalogue data unreadable: ") + dataName + QStringLiteral(": ")
                                + error.errorString());
        return {};
    }
    return document.object();
}

} // namespace

const char *catalogueKeyName(CatalogueKey key)
{
    static constexpr const char *names[] = {
#define VELMORA_FIXED_KEY_NAME(member, key) #key,
#define VELMORA_ARGUMENT_KEY_NAME(key) #key,
        VELMORA_FIXED_CATALOGUE_KEYS(VELMORA_FIXED_KEY_NAME) VELMORA_ARGUMENT_CATALOGUE_KEYS(VELMORA_ARGUMENT_KEY_NAME)
#undef VELMORA_FIXED_KEY_NAME
#undef VELMORA_ARGUMENT_KEY_NAME
    };
    static_assert(std::size(names) == catalogueKeyCount);
    return names[static_cast<int>(key)];
}

const CatalogueTexts &CatalogueTexts::forData(const QString &dataName)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const CatalogueTexts>> tables;
    // Held while a table is built, so two first calls for one name cannot both read the file. The
    // constructor must not call forData(), as the mutex is not recursive. The returned reference
    // stays valid after unlocking: entries are not removed, and rehashing moves the pointer, not
    // the table.
    QMutexLocker locker(&mutex);
    auto &table = tables[dataName];
    if (!table)
        table.reset(new CatalogueTexts(dataName));
    return *table;
}

CatalogueTexts::CatalogueTexts(const QString &dataName)
{
    registerCatalogueResource();
    const QJsonObject texts = readDataFile(dataName);
    // Every data file is checked for completeness by the tests; a key that is still
    // missing shows the English text rather than an empty label.
    const QJsonObject english = dataName == QLatin1String("en") ? texts : readDataFile(QStringLiteral("en"));
    for (int i = 0; i < catalogueKeyCount; ++i) {
        const QString name = QString::fromLatin1(catalogueKeyName(static_cast<CatalogueKey>(i)));
        QJsonValue value = texts.value(name);
        if (!value.isString()) {
            DebugConfig::errorPrint(QStringLiteral("catalogue ") + dataName + QStringLiteral(" lacks ") + name);
            value = english.value(name);
        }
        Entry &entry = m_entries[i];
        // The key name itself is the last resort when the English data has no string for it
        // either.
        entry.pattern = value.toString(name);
        entry.pieces = split(entry.pattern);
    }
}

QList<CatalogueTexts::Piece> CatalogueTexts::split(const QString &pattern)
{
    QList<Piece> pieces;
    QString literal;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // Only "{1}" and "{2}" are placeholders; other braces stay literal. "Sent {1} of {2}"
        // becomes "Sent ", argument 1, " of " and argument 2.
        if (pattern[i] == u'{' && i + 2 < pattern.size() && pattern[i + 2] == u'}'
            && (pattern[i + 1] == u'1' || pattern[i + 1] == u'2')) {
            if (!literal.isEmpty())
                pieces.append(Piece{std::exchange(literal, QString()), 0});
            pieces.append(Piece{QString(), pattern[i + 1] == u'1' ? 1 : 2});
            i += 2;
        } else {
            literal += pattern[i];
        }
    }
    if (!literal.isEmpty())
        pieces.append(Piece{literal, 0});
    return pieces;
}

QString CatalogueTexts::filled(CatalogueKey key, const QString &first, const QString &second) const
{
    const Entry &entry = m_entries[index(key)];
    // A first pass adds up the lengths so that the second can append without growing the buffer.
    qsizetype size = 0;
    for (const Piece &piece : entry.pieces)
        size += piece.argument == 0 ? piece.literal.size() : piece.argument == 1 ? first.size() : second.size();
    QString text;
    text.reserve(size);
    for (const Piece &piece : entry.pieces)
        text += piece.argument == 0 ? piece.literal : piece.argument == 1 ? first : second;
    return text;
}

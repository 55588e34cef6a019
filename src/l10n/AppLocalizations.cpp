/*
 * Keeps one catalogue per locale name and answers message texts from the one in force.
 * setCurrent() looks a catalogue up and passes it to install(), which stores it in a process-wide
 * table and points inForce at it; current() installs English if nothing was chosen before. Each
 * catalogue reads its own text table: plain texts go through fixedText(), texts with arguments
 * through filledText(), after numbers have been turned into digits.
 */
#include "l10n/AppLocalizations.h"

#include "l10n/AppLocalizationsEn.h"
#include "l10n/CatalogueKeys.h"
#include "l10n/CatalogueTexts.h"

#include <QHash>

#include <memory>

namespace {

// The table owns the catalogues and inForce only borrows from it, so entries must not be removed
// or replaced while the program runs.
struct InstalledCatalogues
{
    // One instance per locale class, kept to the end of the run: screens may hold a
    // reference across a locale change.
    QHash<QString, std::shared_ptr<const AppLocalizations>> byLocale;
    // Null until the first install. The catalogue sits on the heap, so a growing table moves the
    // shared pointers but leaves this address valid.
    const AppLocalizations *inForce = nullptr;
};

// The local static is built on the first call, so the table is ready even if a text is asked for
// while other globals are still being initialised.
InstalledCatalogues &installed()
{
    static InstalledCatalogues catalogues;
    return catalogues;
}

// Takes ownership, but keeps the first instance of each locale. Installing "en", "de", then "en"
// again finds the slot filled the third time, discards the new object and puts the first English
// catalogue back in force, so references taken earlier still point to a live object.
void install(std::unique_ptr<AppLocalizations> catalogue)
{
    InstalledCatalogues &catalogues = installed();
    // Read before the move below, which leaves catalogue null.
    const QString name = catalogue->localeName();
    // For a new name, operator[] inserts an empty pointer, which is what the test below looks for.
    // The slot is a reference, so assigning to it fills the table itself.
    auto &slot = catalogues.byLocale[name];
    if (!slot)
        slot = std::move(catalogue);
    // Taken from the slot, not from the parameter, which is either moved out by now or a duplicate
    // about to be destroyed.
    catalogues.inForce = slot.get();
}

} // namespace

// Stores the address of the table that forData() returns by reference, so that table must outlive
// the catalogue.
AppLocalizations::AppLocalizations(const QString &dataName) : m_texts(&CatalogueTexts::forData(dataName)) { }

AppLocalizations::~AppLocalizations() = default;

const AppLocalizations &AppLocalizations::of(const QObject *context)
{
    // The context is not read, so a null pointer gives the same answer as a widget.
    Q_UNUSED(context);
    return current();
}

const AppLocalizations &AppLocalizations::current()
{
    // Runs the English fallback at most until the first successful install; from then on inForce
    // stays set.
    if (!installed().inForce)
        install(std::make_unique<AppLocalizationsEn>());
    return *installed().inForce;
}

void AppLocalizations::setCurrent(const LocaleCode &locale)
{
    // The lookup finishes before install() starts, so when it throws, the table and the catalogue
    // in force are as they were.
    install(lookupAppLocalizations(locale));
}

QList<LocaleCode> AppLocalizations::supportedLocales()
{
    // The fields are language, script and country: "CN" stands third and "Hant" second, with an
    // empty field where a part is not given.
    return {
        {QStringLiteral("de"), {}, {}},
        {QStringLiteral("en"), {}, {}},
        {QStringLiteral("es"), {}, {}},
        {QStringLiteral("fr"), {}, {}},
        {QStringLiteral("ja"), {}, {}},
        {QStringLiteral("zh"), {}, {}},
        {QStringLiteral("zh"), {}, QStringLiteral("CN")},
        {QStringLiteral("zh"), QStringLiteral("Hant"), {}},
    };
}

QStringList AppLocalizations::messageKeys()
{
    QStringList keys;
    keys.reserve(catalogueKeyCount);
    // The cast relies on the enumerators running from 0 to catalogueKeyCount - 1 without gaps;
    // pattern() makes the same assumption.
    for (int i = 0; i < catalogueKeyCount; ++i)
        keys.append(QString::fromLatin1(catalogueKeyName(static_cast<CatalogueKey>(i))));
    return keys;
}

QString AppLocalizations::pattern(const QString &key) const
{
    // Built on the first call and shared by all catalogues, because the key names do not depend on
    // the locale; the text itself comes from this object's m_texts.
    static const QHash<QString, int> indexByName = [] {
        QHash<QString, int> table;
        for (int i = 0; i < catalogueKeyCount; ++i)
            table.insert(QString::fromLatin1(catalogueKeyName(static_cast<CatalogueKey>(i))), i);
        return table;
    }();
    const auto found = indexByName.constFind(key);
    // The end test must come first, since dereferencing the iterator for an unknown key would be
    // invalid.
    return found == indexByName.cend() ? QString() : m_texts->pattern(static_cast<CatalogueKey>(*found));
}

QString AppLocalizations::fixedText(CatalogueKey key) const
{
    return m_texts->pattern(key);
}

// A key with one argument leaves second as the null string from the default in the header.
QString AppLocalizations::filledText(CatalogueKey key, const QString &first, const QString &second) const
{
    return m_texts->filled(key, first, second);
}

// The member name serves twice, as the operation and as the enumerator, so the two must be spelled
// alike. The key parameter is there because each list entry supplies two values; this expansion
// does not use it.
#define VELMORA_DEFINE_FIXED_TEXT(member, key) \
    QString AppLocalizations::member() const \
    { \
        return fixedText(CatalogueKey::member); \
    }
// Defines one operation per entry of the list. A new plain text needs both the list entry and the
// declaration in the header: an entry without a declaration does not compile, a declaration
// without an entry leaves the operation undefined.
VELMORA_FIXED_CATALOGUE_KEYS(VELMORA_DEFINE_FIXED_TEXT)
#undef VELMORA_DEFINE_FIXED_TEXT

QString AppLocalizations::batchDeleteFailedWithError(const QString &error) const
{
    return filledText(CatalogueKey::batchDeleteFailedWithError, error);
}

QString AppLocalizations::batchDeleteSuccess(int count) const
{
    // QString::number ignores the locale, so 1200 becomes "1200" without a group separator in
    // every language.
    return filledText(CatalogueKey::batchDeleteSuccess, QString::number(count));
}

QString AppLocalizations::chatData(const QString &size) const
{
    return filledText(CatalogueKey::chatData, size);
}

QString AppLocalizations::clipboardContent(const QString &text) const
{
    return filledText(CatalogueKey::clipboardContent, text);
}

QString AppLocalizations::confirmBatchDelete(int count) const
{
    return filledText(CatalogueKey::confirmBatchDelete, QString::number(count));
}

QString AppLocalizations::deleteFailedWithError(const QString &error) const
{
    return filledText(CatalogueKey::deleteFailedWithError, error);
}

QString AppLocalizations::deviceCount(int count) const
{
    return filledText(CatalogueKey::deviceCount, QString::number(count));
}

QString AppLocalizations::devicePlatform(const QString &platform, const QString &model) const
{
    // Both arguments are strings, so the compiler cannot catch a swap; the order here decides
    // which placeholder each one fills.
    return filledText(CatalogueKey::devicePlatform, platform, model);
}

QString AppLocalizations::devicesCount(int count) const
{
    return filledText(CatalogueKey::devicesCount, QString::number(count));
}

QString AppLocalizations::fileCache(const QString &size) const
{
    return filledText(CatalogueKey::fileCache, size);
}

QString AppLocalizations::fileDownloadFailed(const QString &reason) const
{
    return filledText(CatalogueKey::fileDownloadFailed, reason);
}

QString AppLocalizations::fileProcessingFailed(const QString &error) const
{
    return filledText(CatalogueKey::fileProcessingFailed, error);
}

QString AppLocalizations::filesSelected(int count) const
{
    return filledText(CatalogueKey::filesSelected, QString::number(count));
}

QString AppLocalizations::filesSelectedWithErrors(int sentCount, int failedCount) const
{
    // With 3 sent and 1 failed, the arguments are "3" and then "1"; the total is not computed
    // here.
    return filledText(CatalogueKey::filesSelectedWithErrors, QString::number(sentCount), QString::number(failedCount));
}

QString AppLocalizations::filesSentSuccessfully(int count) const
{
    return filledText(CatalogueKey::filesSentSuccessfully, QString::number(count));
}

QString AppLocalizations::fileTooLarge(const QString &fileName, const QString &fileSize) const
{
    return filledText(CatalogueKey::fileTooLarge, fileName, fileSize);
}

QString AppLocalizations::fileTooLargeToSend(const QString &fileSize) const
{
    return filledText(CatalogueKey::fileTooLargeToSend, fileSize);
}

QString AppLocalizations::getDebugInfoFailed(const QString &error) const
{
    return filledText(CatalogueKey::getDebugInfoFailed, error);
}

QString AppLocalizations::groupCreatedSuccessfully(const QString &name) const
{
    return filledText(CatalogueKey::groupCreatedSuccessfully, name);
}

QString AppLocalizations::interfaceMessages(int count) const
{
    return filledText(CatalogueKey::interfaceMessages, QString::number(count));
}

QString AppLocalizations::invalidFiles(int count) const
{
    return filledText(CatalogueKey::invalidFiles, QString::number(count));
}

QString AppLocalizations::lastMessageReceived(int minutes) const
{
    // The caller supplies whole minutes; nothing here converts them into hours or days.
    return filledText(CatalogueKey::lastMessageReceived, QString::number(minutes));
}

QString AppLocalizations::memoryData(const QString &size) const
{
    return filledText(CatalogueKey::memoryData, size);
}

QString AppLocalizations::messageSyncFailed(const QString &error) const
{
    return filledText(CatalogueKey::messageSyncFailed, error);
}

QString AppLocalizations::operationFailed(const QString &error) const
{
    return filledText(CatalogueKey::operationFailed, error);
}

QString AppLocalizations::pasteFailed(const QString &error) const
{
    return filledText(CatalogueKey::pasteFailed, error);
}

QString AppLocalizations::pathError(const QString &path) const
{
    return filledText(CatalogueKey::pathError, path);
}

QString AppLocalizations::preparingFile(const QString &fileName) const
{
    return filledText(CatalogueKey::preparingFile, fileName);
}

QString AppLocalizations::processedMessageIds(int count) const
{
    return filledText(CatalogueKey::processedMessageIds, QString::number(count));
}

QString AppLocalizations::redownloadingFile(const QString &fileName) const
{
    return filledText(CatalogueKey::redownloadingFile, fileName);
}

QString AppLocalizations::refreshFailed(const QString &error) const
{
    return filledText(CatalogueKey::refreshFailed, error);
}

QString AppLocalizations::saveFailed(const QString &error) const
{
    return filledText(CatalogueKey::saveFailed, error);
}

QString AppLocalizations::saveToGalleryFailed(const QString &error) const
{
    return filledText(CatalogueKey::saveToGalleryFailed, error);
}

QString AppLocalizations::selectedMessages(int count) const
{
    return filledText(CatalogueKey::selectedMessages, QString::number(count));
}

QString AppLocalizations::selectFileFailed(const QString &error) const
{
    return filledText(CatalogueKey::selectFileFailed, error);
}

QString AppLocalizations::sendFailed(const QString &error) const
{
    return filledText(CatalogueKey::sendFailed, error);
}

QString AppLocalizations::takePhotoFailed(const QString &error) const
{
    return filledText(CatalogueKey::takePhotoFailed, error);
}

QString AppLocalizations::timestampRecords(int count) const
{
    return filledText(CatalogueKey::timestampRecords, QString::number(count));
}

QString AppLocalizations::totalFiles(int count) const
{
    return filledText(CatalogueKey::totalFiles, QString::number(count));
}

QString AppLocalizations::totalSize(const QString &size) const
{
    return filledText(CatalogueKey::totalSize, size);
}

QString AppLocalizations::userData(const QString &size) const
{
    return filledText(CatalogueKey::userData, size);
}

QString AppLocalizations::validFiles(int count) const
{
    return filledText(CatalogueKey::validFiles, QString::number(count));
}

QString AppLocalizations::websocketConnectionStatus(const QString &state) const
{
    // The state is inserted as given, so any translation of it has to happen before the call.
    return filledText(CatalogueKey::websocketConnectionStatus, state);
}

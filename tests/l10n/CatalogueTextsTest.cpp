/*
 * Checks the translated texts against each other, against the JSON data files and against fixed
 * samples. Two sources drive the broader tests: the key list from AppLocalizations::messageKeys,
 * and the meta-object of AppLocalizations, through which the text operations are found and called
 * without being listed here. pattern gives a text with its {1} and {2} markers unfilled, while an
 * operation gives it filled. Tests that run per locale take their rows from allLocales and build
 * their object through catalogue.
 */
#include "support/TestRegistry.h"

#include "l10n/AppLocalizations.h"
#include "l10n/AppLocalizationsDe.h"
#include "l10n/AppLocalizationsEn.h"
#include "l10n/AppLocalizationsEs.h"
#include "l10n/AppLocalizationsFr.h"
#include "l10n/AppLocalizationsJa.h"
#include "l10n/AppLocalizationsZh.h"
#include "l10n/AppLocalizationsZhCn.h"
#include "l10n/AppLocalizationsZhHant.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <memory>

namespace {

using Factory = std::function<std::unique_ptr<AppLocalizations>()>;

// Wraps the construction of one catalogue class, so that the table below can hold different
// classes under one type. Each call makes a new object, owned by the caller.
template <typename Catalogue>
Factory factory()
{
    return [] { return std::make_unique<Catalogue>(); };
}

// The table behind both the test rows and the lookup by name: a locale added here gets a row in
// every test that calls addLocaleColumn, and in equalTexts. zh_CN has a class of its own here but
// no row among the data files.
const QList<std::pair<const char *, Factory>> &allLocales()
{
    static const QList<std::pair<const char *, Factory>> locales{
        {"de", factory<AppLocalizationsDe>()}, {"en", factory<AppLocalizationsEn>()},
        {"es", factory<AppLocalizationsEs>()}, {"fr", factory<AppLocalizationsFr>()},
        {"ja", factory<AppLocalizationsJa>()}, {"zh", factory<AppLocalizationsZh>()},
        {"zh_CN", factory<AppLocalizationsZhCn>()}, {"zh_Hant", factory<AppLocalizationsZhHant>()},
    };
    return locales;
}

// Needs the exact name, as in "zh_Hant". An unknown one gives null, which the tests dereference
// unchecked, so their locale names must come from the table above.
std::unique_ptr<AppLocalizations> catalogue(const QString &locale)
{
    for (const auto &[name, make] : allLocales()) {
        if (locale == QLatin1String(name))
            return make();
    }
    return nullptr;
}

// Lists the markers in the order they appear, repeats included: "{2} of {1}" gives {2}, {1}.
// Comparing two such lists therefore compares order and number as well as the set.
QStringList placeholders(const QString &pattern)
{
    static const QRegularExpression marker(QStringLiteral("\\{\\d+\\}"));
    QStringList found;
    for (auto it = marker.globalMatch(pattern); it.hasNext();)
        found.append(it.next().captured());
    return found;
}

// delete is a C++ keyword, so the operation carries an underscore that its key does not have.
QString keyOf(const QMetaMethod &method)
{
    const QString name = QString::fromLatin1(method.name());
    return name == QLatin1String("delete_") ? QStringLiteral("delete") : name;
}

// Calls a text operation through the meta-object with marker arguments, so that
// every operation of every locale is checked against its own data entry.
QString invoke(const AppLocalizations &l10n, const QMetaMethod &method, const QString &first,
               const QString &second, int firstNumber, int secondNumber)
{
    QString result;
    // invokeOnGadget takes a plain void pointer, so the const has to be cast away.
    void *gadget = const_cast<AppLocalizations *>(&l10n);
    // The declared parameter type picks the number or the string, and the index picks the first or
    // second of them. Q_ARG refers to the value instead of copying it, which works here because
    // the values are parameters of invoke and outlive the call.
    auto argument = [&](int index) -> QGenericArgument {
        if (method.parameterType(index) == QMetaType::Int)
            return Q_ARG(int, index == 0 ? firstNumber : secondNumber);
        return Q_ARG(QString, index == 0 ? first : second);
    };
    // Stays false for more than two parameters and when the meta-object rejects the call. The text
    // returned then differs from the expected one, so the comparison fails and shows why.
    bool called = false;
    switch (method.parameterCount()) {
    case 0:
        called = method.invokeOnGadget(gadget, Q_RETURN_ARG(QString, result));
        break;
    case 1:
        called = method.invokeOnGadget(gadget, Q_RETURN_ARG(QString, result), argument(0));
        break;
    case 2:
        called = method.invokeOnGadget(gadget, Q_RETURN_ARG(QString, result), argument(0), argument(1));
        break;
    }
    return called ? result : QStringLiteral("<not called>");
}

} // namespace

// Qt Test runs each private slot as a test. Where a slot with the same name plus _data exists, it
// runs first to fill the rows, and the test then runs once per row. addLocaleColumn is no slot, so
// it is not taken for a test.
class CatalogueTextsTest : public QObject
{
    Q_OBJECT

    static void addLocaleColumn()
    {
        QTest::addColumn<QString>("locale");
        for (const auto &[name, make] : allLocales())
            QTest::newRow(name) << QString::fromLatin1(name);
    }

private Q_SLOTS:
    void keysAndOperationsAgree()
    {
        const QStringList keys = AppLocalizations::messageKeys();
        // The totals here and at the end are pinned on purpose: comparing keys with operations
        // would not notice a text removed from both. Adding or removing a text means changing 276,
        // and 43 too if it takes arguments.
        QCOMPARE(keys.size(), 276);
        QStringList operations;
        int withArguments = 0;
        const QMetaObject &meta = AppLocalizations::staticMetaObject;
        // Starting at methodOffset leaves out inherited methods. Every method the class itself
        // exposes to the meta-object counts as a text operation, so one that is not a text, or a
        // second overload, would break the comparison below.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            operations.append(keyOf(meta.method(i)));
            withArguments += meta.method(i).parameterCount() > 0 ? 1 : 0;
        }
        // Both lists are sorted because the order of declaration need not match the order of the
        // keys.
        QStringList sortedKeys = keys;
        sortedKeys.sort();
        operations.sort();
        QCOMPARE(operations, sortedKeys);
        QCOMPARE(withArguments, 43);
    }

    void dataFilesHoldExactlyTheKeys_data()
    {
        QTest::addColumn<QString>("file");
        // Seven files for eight locales: zh_CN is not listed, and simplifiedForChinaIsSimplified
        // ties its texts to those of zh.
        for (const char *name : {"de", "en", "es", "fr", "ja", "zh", "zh_Hant"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void dataFilesHoldExactlyTheKeys()
    {
        QFETCH(QString, file);
        AppLocalizationsEn registersTheResource;
        QFile data(QStringLiteral(":/l10n/%1.json").arg(file));
        QVERIFY(data.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        const QJsonObject texts = QJsonDocument::fromJson(data.readAll(), &error).object();
        // Checked before the keys, since a file that does not parse yields an empty object and
        // would otherwise be reported as having no keys.
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList keys;
        for (auto it = texts.begin(); it != texts.end(); ++it) {
            // Entries starting with @ are not texts. They are left out of the key comparison, and
            // @@locale is checked separately at the end.
            if (it.key().startsWith(u'@'))
                continue;
            QVERIFY2(it.value().isString(), qPrintable(it.key()));
            keys.append(it.key());
        }
        QStringList expected = AppLocalizations::messageKeys();
        expected.sort();
        keys.sort();
        QCOMPARE(keys, expected);
        QCOMPARE(texts.value(QStringLiteral("@@locale")).toString(), file);
    }

    void everyOperationGivesItsText_data() { addLocaleColumn(); }
    void everyOperationGivesItsText()
    {
        QFETCH(QString, locale);
        const auto l10n = catalogue(locale);
        // Catches a table entry that pairs a name with the wrong class.
        QCOMPARE(l10n->localeName(), locale);
        const QMetaObject &meta = AppLocalizations::staticMetaObject;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            const QString key = keyOf(method);
            const QString pattern = l10n->pattern(key);
            QVERIFY2(!pattern.trimmed().isEmpty(), qPrintable(key));
            QString expected = pattern;
            // Fills the pattern by hand to get what the operation should return. With two string
            // parameters, "{1} {2}" becomes "«one» «two»"; with two numbers, "7 42". The four
            // values differ, so swapped arguments show up. An index beyond the parameters has an
            // unknown type and takes the string branch, which changes nothing where the marker is
            // absent.
            expected.replace(QLatin1String("{1}"), method.parameterType(0) == QMetaType::Int ? "7" : "«one»");
            expected.replace(QLatin1String("{2}"), method.parameterType(1) == QMetaType::Int ? "42" : "«two»");
            QCOMPARE(invoke(*l10n, method, "«one»", "«two»", 7, 42), expected);
            // The number of markers has to equal the number of parameters, so a text can neither
            // leave an argument out nor use one twice.
            QCOMPARE(placeholders(pattern).size(), method.parameterCount());
        }
    }

    void placeholdersMatchEnglish_data() { addLocaleColumn(); }
    void placeholdersMatchEnglish()
    {
        QFETCH(QString, locale);
        const auto l10n = catalogue(locale);
        const AppLocalizationsEn english;
        for (const QString &key : AppLocalizations::messageKeys()) {
            const QStringList expected = placeholders(english.pattern(key));
            // English is the reference, so its own form is checked first: no marker, {1} alone, or
            // {1} followed by {2}.
            QVERIFY2(expected.isEmpty() || expected == QStringList{"{1}"} || expected == QStringList({"{1}", "{2}"}),
                     qPrintable(key));
            const QStringList found = placeholders(l10n->pattern(key));
            // Order counts here too: a translation that needs {2} ahead of {1} fails, even though
            // both are present.
            QVERIFY2(found == expected, qPrintable(key + ": " + l10n->pattern(key)));
        }
    }

    void equalTexts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("sameAs");
        // Pairs of keys whose texts are equal in all eight locales. The conditions in the loop add
        // pairs that hold only in some, for 58 rows in total: 40 from this list, then 7, 5 and 6.
        const QList<std::pair<const char *, const char *>> always{
            {"velmora", "appTitle"},
            {"websocketConnected", "connected"},
            {"contextMenuCopy", "delete"},
            {"deleteSelected", "delete"},
            {"deleteMessageConfirm", "confirmDeleteSingleMessage"},
        };
        for (const auto &[name, make] : allLocales()) {
            const QString locale = QString::fromLatin1(name);
            for (const auto &[key, sameAs] : always)
                QTest::addRow("%s %s", name, key) << locale << key << sameAs;
            // In zh_Hant the two texts differ by a space, which chineseExceptions pins.
            if (locale != QLatin1String("zh_Hant"))
                QTest::addRow("%s devicesCount", name) << locale << "devicesCount" << "deviceCount";
            if (!locale.startsWith(QLatin1String("zh"))) {
                QTest::addRow("%s websocketDisconnected", name) << locale << "websocketDisconnected"
                                                                << "disconnected";
            }
            // Only the two simplified locales are left out: zh_Hant does use the same text for
            // both keys.
            if (locale != QLatin1String("zh") && locale != QLatin1String("zh_CN"))
                QTest::addRow("%s unknownDate", name) << locale << "unknownDate" << "unknown";
        }
    }
    void equalTexts()
    {
        QFETCH(QString, locale);
        QFETCH(QString, key);
        QFETCH(QString, sameAs);
        const auto l10n = catalogue(locale);
        QCOMPARE(l10n->pattern(key), l10n->pattern(sameAs));
    }

    // Compares all keys, which is why other tests can check zh alone or reuse its expected text
    // for zh_CN.
    void simplifiedForChinaIsSimplified()
    {
        const AppLocalizationsZh simplified;
        const AppLocalizationsZhCn china;
        for (const QString &key : AppLocalizations::messageKeys())
            QCOMPARE(china.pattern(key), simplified.pattern(key));
    }

    void givenTexts_data()
    {
        QTest::addColumn<QString>("key");
        // Texts are matched to locales by position, so each list needs seven entries in this
        // order, the same as the list in givenTexts.
        QTest::addColumn<QStringList>("texts"); // de, en, es, fr, ja, zh, zh_Hant
        QTest::newRow("actionCopy") << "actionCopy"
                                    << QStringList{"Kopieren", "Copy", "Copiar", "Copier", "コピー", "复制", "複製"};
        for (const char *key : {"delete", "contextMenuCopy", "deleteSelected"}) {
            QTest::newRow(key) << key
                               << QStringList{"Löschen", "Delete", "Eliminar", "Supprimer", "削除", "删除", "刪除"};
        }
        QTest::newRow("empty") << "empty"
                               << QStringList{"(leer)", "(empty)", "(vacío)", "(vide)", "（空）", "（空）", "（空）"};
        QTest::newRow("appTitle") << "appTitle" << QStringList(7, "Velmora");
        QTest::newRow("velmora") << "velmora" << QStringList(7, "Velmora");
        QTest::newRow("appVersion") << "appVersion" << QStringList(7, "1.0.0");
        // The unfilled pattern is expected here, because givenTexts reads pattern and calls no
        // operation.
        QTest::newRow("devicePlatform") << "devicePlatform" << QStringList(7, "{1} {2}");
        QTest::newRow("appName") << "appName"
                                 << QStringList{"App-Name", "App Name", "Nombre de la aplicación",
                                                "Nom de l'application", "アプリ名", "Velmora", "Velmora"};
        QTest::newRow("refreshTooltip") << "refreshTooltip"
                                        << QStringList{"Aktualisieren", "Refresh", "Actualizar", "Actualiser",
                                                       "更新", "刷新", "重新整理"};
        QTest::newRow("ok") << "ok" << QStringList{"OK", "OK", "OK", "OK", "OK", "确定", "確定"};
    }
    void givenTexts()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, texts);
        const QStringList locales{"de", "en", "es", "fr", "ja", "zh", "zh_Hant"};
        for (qsizetype i = 0; i < locales.size(); ++i)
            QCOMPARE(catalogue(locales[i])->pattern(key), texts[i]);
        // Index 5 is zh, whose text zh_CN shares.
        QCOMPARE(catalogue("zh_CN")->pattern(key), texts[5]);
    }

    // Holds the texts behind the rows that equalTexts_data leaves out for Chinese locales, so that
    // those differences are checked and not merely skipped.
    void chineseExceptions()
    {
        QCOMPARE(AppLocalizationsZh().unknownDate(), "未知日期");
        QCOMPARE(AppLocalizationsZhCn().unknownDate(), "未知日期");
        QCOMPARE(AppLocalizationsZh().websocketDisconnected(), "已断开连接");
        QCOMPARE(AppLocalizationsZhHant().websocketDisconnected(), "已斷開連接");
        QCOMPARE(AppLocalizationsZhHant().devicesCount(3), "3台裝置");
        QCOMPARE(AppLocalizationsZhHant().deviceCount(3), "3 台裝置");
    }

    void clipboardQuotes_data() { addLocaleColumn(); }
    void clipboardQuotes()
    {
        QFETCH(QString, locale);
        // Only the end of the text is compared, so the words before the quoted content may vary by
        // locale while the quotation marks are fixed.
        const QString text = catalogue(locale)->clipboardContent("abc");
        if (locale == QLatin1String("zh_Hant"))
            QVERIFY2(text.endsWith("「abc」"), qPrintable(text));
        else
            QVERIFY2(text.endsWith("\"abc\""), qPrintable(text));
    }

    void englishWithArguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The operations are called while the rows are being built, so the test itself only
        // compares two finished strings.
        const AppLocalizationsEn en;
        // Inserted text must not be scanned for markers again: chained replacements would alter
        // the {2} or %2 that came in with the argument.
        QTest::newRow("argument holding %1 and {1}")
            << en.sendFailed("%1 {1} {2} %2") << "Send failed: %1 {1} {2} %2";
        // Both arguments hold the other's marker. Filling {1} and then {2} over the whole string
        // would turn a{2}.txt into a{1}.txt.
        QTest::newRow("second argument holding {1}")
            << en.fileTooLarge("a{2}.txt", "{1}") << "File a{2}.txt is too large to send\nFile size: {1}MB\nMaximum allowed: 25MB";
        QTest::newRow("three lines without a name")
            << en.fileTooLargeToSend("30.5") << "File too large to send\nFile size: 30.5MB\nMaximum allowed: 25MB";
        // Counts are inserted without plural forms, so 1 gives "1 files" here and twice in the
        // next row.
        QTest::newRow("no singular") << en.filesSelected(1) << "1 files sent";
        QTest::newRow("two counts") << en.filesSelectedWithErrors(1, 1) << "1 files sent (1 files had issues)";
        QTest::newRow("no digit grouping") << en.batchDeleteSuccess(1234567) << "Successfully deleted 1234567 messages";
        // An empty argument leaves the rest of the pattern as it is, here with the space at the
        // end.
        QTest::newRow("empty model") << en.devicePlatform("Linux", "") << "Linux ";
        QTest::newRow("clipboard") << en.clipboardContent("") << "Clipboard text content: \"\"";
        QTest::newRow("quoted name") << en.groupCreatedSuccessfully("Home") << "Group 'Home' created successfully";
        QTest::newRow("delete") << en.delete_() << "Delete";
    }
    void englishWithArguments()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }
};

// The moc include has to follow because the Q_OBJECT class is defined in a source file instead of
// a header.
VELMORA_TEST(CatalogueTextsTest)
#include "CatalogueTextsTest.moc"

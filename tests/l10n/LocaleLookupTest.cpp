/*
 * Checks how a locale code selects its localizations, how locale text is parsed into a code, and
 * how the current localizations change. Slots ending in _data fill a table and the slot of the
 * same name runs once per row; the others are single checks. Each supported code in the lookup
 * table goes through the free lookup function and through the delegate, so the two must agree. The
 * current localizations are shared state that outlasts a call, and only the last test changes
 * them.
 */
#include "support/TestRegistry.h"

#include "l10n/AppLocalizations.h"
#include "l10n/AppLocalizationsDelegate.h"
#include "utils/AppError.h"

#include <QTest>

namespace {

// Script stands before country, so a code with just a country passes an empty script, as in
// code("de", "", "AT").
LocaleCode code(const char *language, const char *script = "", const char *country = "")
{
    return {QString::fromLatin1(language), QString::fromLatin1(script), QString::fromLatin1(country)};
}

} // namespace

// Test table columns hold their values through Qt's meta-type system, so the type has to be
// declared to it, at global scope, before addColumn and QFETCH name it.
Q_DECLARE_METATYPE(LocaleCode)

class LocaleLookupTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A country matters only for zh with CN; elsewhere it is ignored and the language decides.
    void lookup_data()
    {
        QTest::addColumn<LocaleCode>("locale");
        QTest::addColumn<QString>("localeName");
        QTest::newRow("de") << code("de") << "de";
        QTest::newRow("de_AT") << code("de", "", "AT") << "de";
        QTest::newRow("en") << code("en") << "en";
        QTest::newRow("en_US") << code("en", "", "US") << "en";
        QTest::newRow("es") << code("es") << "es";
        QTest::newRow("fr") << code("fr") << "fr";
        QTest::newRow("ja") << code("ja") << "ja";
        QTest::newRow("zh") << code("zh") << "zh";
        QTest::newRow("zh_CN") << code("zh", "", "CN") << "zh_CN";
        // Hans selects nothing by itself, so the country decides and the result equals that of
        // plain zh_CN.
        QTest::newRow("zh_Hans_CN") << code("zh", "Hans", "CN") << "zh_CN";
        QTest::newRow("zh_Hant") << code("zh", "Hant") << "zh_Hant";
        QTest::newRow("zh_Hant_CN: script before country") << code("zh", "Hant", "CN") << "zh_Hant";
        QTest::newRow("zh_TW: only the script selects Traditional") << code("zh", "", "TW") << "zh";
        // Lower-case "hant" does not match Hant and there is no country to go by, so plain zh is
        // left.
        QTest::newRow("script compared exactly") << code("zh", "hant") << "zh";
        QTest::newRow("retired country code") << code("de", "", "DD") << "de";
    }
    void lookup()
    {
        QFETCH(LocaleCode, locale);
        QFETCH(QString, localeName);
        QCOMPARE(lookupAppLocalizations(locale)->localeName(), localeName);
        QCOMPARE(AppLocalizationsDelegate().load(locale)->localeName(), localeName);
        QVERIFY(AppLocalizationsDelegate().isSupported(locale));
    }

    // The second column is the locale as the error message quotes it, quotation marks included.
    void unsupported_data()
    {
        QTest::addColumn<LocaleCode>("locale");
        QTest::addColumn<QString>("shown");
        QTest::newRow("pt_BR") << code("pt", "", "BR") << "\"pt_BR\"";
        QTest::newRow("he from iw") << code("iw") << "\"iw\"";
        QTest::newRow("sr_Latn_RS") << code("sr", "Latn", "RS") << "\"sr_Latn_RS\"";
    }
    void unsupported()
    {
        QFETCH(LocaleCode, locale);
        QFETCH(QString, shown);
        QVERIFY(!AppLocalizationsDelegate().isSupported(locale));
        try {
            lookupAppLocalizations(locale);
            // QFAIL records a failure and returns. Without it, a lookup that threw nothing would
            // let the test pass.
            QFAIL("lookup did not fail");
        } catch (const AppError &error) {
            QVERIFY(error.message().startsWith(
                "AppLocalizations.delegate failed to load unsupported locale " + shown
                + ". This is likely an issue with the localizations generation tool."));
        }
    }

    // Neither an unlisted country nor an unlisted script makes a supported language unsupported.
    void supportedRegardlessOfCountry()
    {
        QVERIFY(AppLocalizationsDelegate().isSupported(code("zh", "", "TW")));
        QVERIFY(AppLocalizationsDelegate().isSupported(code("ja", "Jpan", "JP")));
    }

    void shouldReloadIsFalse()
    {
        const AppLocalizationsDelegate delegate;
        QVERIFY(!delegate.shouldReload(AppLocalizationsDelegate()));
        QVERIFY(!delegate.shouldReload(delegate));
    }

    void supportedLocalesInOrder()
    {
        const QList<LocaleCode> expected{code("de"), code("en"), code("es"), code("fr"),
                                         code("ja"), code("zh"), code("zh", "", "CN"), code("zh", "Hant")};
        QCOMPARE(AppLocalizations::supportedLocales(), expected);
        // An unsupported code makes the lookup throw, so a listed locale without localizations
        // fails here.
        for (const LocaleCode &locale : expected)
            QVERIFY(lookupAppLocalizations(locale));
    }

    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<LocaleCode>("expected");
        QTest::newRow("language") << "zh" << code("zh");
        QTest::newRow("country") << "pt_BR" << code("pt", "", "BR");
        QTest::newRow("script and country") << "zh_Hant_TW" << code("zh", "Hant", "TW");
        QTest::newRow("tag form") << "zh-Hans-CN" << code("zh", "Hans", "CN");
        QTest::newRow("encoding dropped") << "de_AT.UTF-8" << code("de", "", "AT");
        // The modifier is cut off, not turned into a script: sr_RS@latin gives an empty script.
        QTest::newRow("modifier dropped") << "sr_RS@latin" << code("sr", "", "RS");
        // Language is brought to lower case and country to upper case.
        QTest::newRow("case") << "EN_us" << code("en", "", "US");
        // Three digits in second place are a country, not a script.
        QTest::newRow("numeric region") << "es_419" << code("es", "", "419");
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(LocaleCode, expected);
        QCOMPARE(LocaleCode::parse(text), expected);
    }

    void currentFollowsSetCurrent()
    {
        // Held across both switches below, to show at the end that switching does not invalidate a
        // reference.
        const AppLocalizations &before = AppLocalizations::current();
        AppLocalizations::setCurrent(code("fr", "", "CA"));
        QCOMPARE(AppLocalizations::of(nullptr).localeName(), "fr");
        // A refused locale must leave the previous choice, fr, in place.
        QVERIFY_THROWS_EXCEPTION(AppError, AppLocalizations::setCurrent(code("pt")));
        QCOMPARE(AppLocalizations::current().localeName(), "fr");
        AppLocalizations::setCurrent(code("en"));
        QCOMPARE(AppLocalizations::current().localeName(), "en");
        // an earlier reference keeps working after the switch
        QVERIFY(!before.cancel().isEmpty());
    }
};

VELMORA_TEST(LocaleLookupTest)
#include "LocaleLookupTest.moc"

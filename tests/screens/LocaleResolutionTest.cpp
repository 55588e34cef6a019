/*
 * Checks how a platform locale is turned into one the app supports, which font family goes with
 * the current locale, and which environment variable the locale is taken from. Each case is driven
 * by a table of rows. Two of them change process-wide state, the current locale or the
 * environment, and put it back before comparing, because a failed QCOMPARE leaves the function at
 * once and would pass the change on to later tests.
 */
#include "l10n/AppLocalizations.h"
#include "main/MyApp.h"
#include "theme/AppTheme.h"
#include "support/TestRegistry.h"

#include <QFontInfo>
#include <QTest>

class LocaleResolutionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void table_data()
    {
        QTest::addColumn<QString>("platform"); // "" for none
        QTest::addColumn<QString>("expected");
        // For Chinese, the region TW, HK or MO is enough to give zh_Hant, and an explicit script
        // outweighs the region: zh_Hant_CN gives zh_Hant too. Plain zh_CN stays as it is, whereas
        // zh_Hans_CN and zh_SG drop to zh.
        QTest::newRow("zh TW") << "zh_TW" << "zh_Hant";
        QTest::newRow("zh HK") << "zh_HK" << "zh_Hant";
        QTest::newRow("zh MO") << "zh_MO" << "zh_Hant";
        QTest::newRow("zh Hant CN") << "zh_Hant_CN" << "zh_Hant";
        QTest::newRow("zh Hant") << "zh_Hant" << "zh_Hant";
        QTest::newRow("zh CN") << "zh_CN" << "zh_CN";
        QTest::newRow("zh Hans CN") << "zh_Hans_CN" << "zh";
        QTest::newRow("zh SG") << "zh_SG" << "zh";
        QTest::newRow("plain zh") << "zh" << "zh";
        QTest::newRow("de AT") << "de_AT" << "de";
        QTest::newRow("en US") << "en_US" << "en";
        QTest::newRow("fr FR with encoding") << "fr_FR.UTF-8" << "fr";
        QTest::newRow("ja JP") << "ja_JP" << "ja";
        QTest::newRow("es MX") << "es_MX" << "es";
        // A language with no supported match, like a missing locale in the next row, ends at en.
        QTest::newRow("pt BR") << "pt_BR" << "en";
        QTest::newRow("none") << "" << "en";
    }
    void table()
    {
        QFETCH(QString, platform);
        QFETCH(QString, expected);
        // An empty table cell means that the platform reported no locale at all, so it must become
        // std::nullopt and not be parsed.
        const std::optional<LocaleCode> locale =
            platform.isEmpty() ? std::nullopt : std::optional<LocaleCode>(LocaleCode::parse(platform));
        QCOMPARE(MyApp::resolveLocale(locale, AppLocalizations::supportedLocales()).toString(), expected);
    }

    // Japanese and Traditional Chinese texts are drawn with their own region's glyph
    // shapes, everything else with the Simplified Chinese family.
    void fontFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("family");
        QTest::newRow("ja") << "ja" << "Noto Sans CJK JP";
        QTest::newRow("zh Hant") << "zh_Hant" << "Noto Sans CJK TC";
        QTest::newRow("zh") << "zh" << "Noto Sans CJK SC";
        QTest::newRow("zh CN") << "zh_CN" << "Noto Sans CJK SC";
        QTest::newRow("en") << "en" << "Noto Sans CJK SC";
    }
    void fontFollowsTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, family);
        const QString previous = AppLocalizations::current().localeName();
        AppLocalizations::setCurrent(LocaleCode::parse(locale));
        const QFont font = AppTheme::fontOf(14, 400);
        AppLocalizations::setCurrent(LocaleCode::parse(previous));
        // QFont::family() returns the name that was asked for, while QFontInfo returns the family
        // actually matched. The second check therefore needs the Noto CJK fonts on the machine
        // running the test.
        QCOMPARE(font.family(), family);
        // The family is installed, so the text really is drawn with it.
        QCOMPARE(QFontInfo(font).family(), family);
    }

    void environment_data()
    {
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<QString>("lcMessages");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("expected");
        // All three variables name different languages here, so the result tells which one was
        // read.
        QTest::newRow("LC_ALL first") << "de_DE.UTF-8" << "fr_FR" << "ja_JP" << "de";
        QTest::newRow("LC_MESSAGES next") << "" << "zh_TW.UTF-8" << "en_US" << "zh_Hant";
        QTest::newRow("LANG last") << "" << "" << "es_ES.UTF-8" << "es";
        QTest::newRow("C is none") << "C" << "" << "" << "en";
        QTest::newRow("POSIX is none") << "" << "" << "POSIX" << "en";
        QTest::newRow("nothing") << "" << "" << "" << "en";
    }
    void environment()
    {
        QFETCH(QString, lcAll);
        QFETCH(QString, lcMessages);
        QFETCH(QString, lang);
        QFETCH(QString, expected);
        const QByteArray savedAll = qgetenv("LC_ALL");
        const QByteArray savedMessages = qgetenv("LC_MESSAGES");
        const QByteArray savedLang = qgetenv("LANG");
        // An empty cell removes the variable instead of setting it to an empty value.
        auto set = [](const char *name, const QString &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value.toUtf8());
        };
        set("LC_ALL", lcAll);
        set("LC_MESSAGES", lcMessages);
        set("LANG", lang);
        // Must run between setting and restoring the variables, since it reads the live
        // environment.
        const LocaleCode resolved = MyApp::resolveLocale(LocaleCode::fromEnvironment(), AppLocalizations::supportedLocales());
        set("LC_ALL", QString::fromUtf8(savedAll));
        set("LC_MESSAGES", QString::fromUtf8(savedMessages));
        set("LANG", QString::fromUtf8(savedLang));
        QCOMPARE(resolved.toString(), expected);
    }
};

VELMORA_TEST(LocaleResolutionTest)
#include "LocaleResolutionTest.moc"

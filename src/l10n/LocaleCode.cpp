/*
 * Reads locale names, such as those in environment variables, into language, script and country
 * codes and joins them again with underscores. parse() adjusts letter case but keeps retired
 * codes, so toString() still shows them, while the canonical functions replace them on each call
 * through two lookup tables. fromEnvironment() chooses the variable and leaves its value to
 * parse().
 */
#include "l10n/LocaleCode.h"

#include <QHash>
#include <QList>

namespace {

bool allLetters(QStringView part)
{
    // Compares ASCII ranges, whereas QChar::isLetter() would also accept letters such as "é".
    for (QChar c : part) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
            return false;
    }
    return !part.isEmpty();
}

bool allDigits(QStringView part)
{
    for (QChar c : part) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return !part.isEmpty();
}

// Codes retired from ISO 639 / ISO 3166 that platforms still report.
const QHash<QString, QString> &retiredLanguages()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("in"), QStringLiteral("id")}, {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    return table;
}

const QHash<QString, QString> &retiredCountries()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("BU"), QStringLiteral("MM")}, {QStringLiteral("DD"), QStringLiteral("DE")},
        {QStringLiteral("FX"), QStringLiteral("FR")}, {QStringLiteral("TP"), QStringLiteral("TL")},
        {QStringLiteral("YD"), QStringLiteral("YE")}, {QStringLiteral("ZR"), QStringLiteral("CD")},
    };
    return table;
}

} // namespace

LocaleCode LocaleCode::parse(QStringView text)
{
    // Cuts off encoding and modifier: "de_DE.UTF-8" and "de_DE@euro" both leave "de_DE".
    qsizetype end = text.size();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'.' || text[i] == u'@') {
            end = i;
            break;
        }
    }
    text = text.first(end).trimmed();

    LocaleCode code;
    QList<QStringView> parts;
    qsizetype start = 0;
    // Runs one step past the last character to close the final part; the size is tested first
    // because text[i] is out of range there.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'_' || text[i] == u'-') {
            parts.append(text.sliced(start, i - start));
            start = i + 1;
        }
    }
    if (parts.isEmpty())
        return code;
    code.languageCode = parts.first().toString().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QStringView part = parts[i];
        // Parts are told apart by shape, and a script counts only before a country. "zh-Hant-tw"
        // gives "zh", "Hant" and "TW"; parts that fit neither shape are skipped.
        if (part.size() == 4 && allLetters(part) && code.scriptCode.isEmpty() && code.countryCode.isEmpty())
            code.scriptCode = part.toString();
        else if (((part.size() == 2 && allLetters(part)) || (part.size() == 3 && allDigits(part)))
                 && code.countryCode.isEmpty())
            code.countryCode = part.toString().toUpper();
    }
    return code;
}

std::optional<LocaleCode> LocaleCode::fromEnvironment()
{
    // The first variable that is not empty decides alone: with LC_ALL=C and LANG=de_DE the result
    // is nullopt, not German.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (value.isEmpty())
            continue;
        if (value == QLatin1String("C") || value.startsWith(QLatin1String("C.")) || value == QLatin1String("POSIX"))
            return std::nullopt;
        LocaleCode code = parse(value);
        if (code.languageCode.isEmpty())
            return std::nullopt;
        return code;
    }
    return std::nullopt;
}

QString LocaleCode::canonicalLanguageCode() const
{
    // The second argument is the default: "iw" gives "he", while "de" is not in the table and
    // stays "de". The keys are lower case, as parse() leaves the language.
    return retiredLanguages().value(languageCode, languageCode);
}

QString LocaleCode::canonicalCountryCode() const
{
    return retiredCountries().value(countryCode, countryCode);
}

QString LocaleCode::toString() const
{
    QString text = languageCode;
    if (!scriptCode.isEmpty())
        text += u'_' + scriptCode;
    if (!countryCode.isEmpty())
        text += u'_' + countryCode;
    return text;
}

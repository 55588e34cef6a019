#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// A locale as the catalogue sees it: a language code with an optional script and
// country code, exactly as given. QLocale is not used for this on purpose: it fills
// in a likely script and country ("zh" becomes zh_Hans_CN), and the catalogue's
// lookup depends on which of the codes are really there.
struct LocaleCode
{
    QString languageCode;
    QString scriptCode;  // e.g. "Hant"; empty when absent
    QString countryCode; // e.g. "CN"; empty when absent

    // Reads "zh_Hant_TW", "zh-Hant-TW", "pt_BR", "de_AT.UTF-8" or "sr@latin" style
    // texts: the first part is the language (lower-cased), a four-letter part the
    // script (kept as written), a two-letter or three-digit part the country
    // (upper-cased); an encoding or modifier suffix is dropped.
    static LocaleCode parse(QStringView text);

    // The locale of the user's environment (LC_ALL, LC_MESSAGES, LANG, first set
    // wins); none when unset or "C"/"POSIX".
    static std::optional<LocaleCode> fromEnvironment();

    // Deprecated codes replaced by their successors ("iw" reads as "he", "DD" as
    // "DE"); the lookup compares these.
    QString canonicalLanguageCode() const;
    QString canonicalCountryCode() const;

    // The codes that are present, joined by "_" ("pt_BR", "zh_Hant_CN").
    QString toString() const;

    bool operator==(const LocaleCode &other) const = default;
};

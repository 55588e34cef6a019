/*
 * Maps a locale to a newly made catalogue object. isSupported() and lookupAppLocalizations() both
 * test the canonical language code, so a retired code is replaced before either comparison, and
 * load() simply forwards to the lookup. The list of languages and the chain of comparisons are
 * separate, so a new language has to be entered in both: one missing from the chain would pass
 * isSupported() and then throw.
 */
#include "l10n/AppLocalizationsDelegate.h"

#include "l10n/AppLocalizationsDe.h"
#include "l10n/AppLocalizationsEn.h"
#include "l10n/AppLocalizationsEs.h"
#include "l10n/AppLocalizationsFr.h"
#include "l10n/AppLocalizationsJa.h"
#include "l10n/AppLocalizationsZh.h"
#include "l10n/AppLocalizationsZhCn.h"
#include "l10n/AppLocalizationsZhHant.h"
#include "utils/AppError.h"

bool AppLocalizationsDelegate::isSupported(const LocaleCode &locale) const
{
    static const QStringList languages{QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
                                       QStringLiteral("fr"), QStringLiteral("ja"), QStringLiteral("zh")};
    return languages.contains(locale.canonicalLanguageCode());
}

std::unique_ptr<AppLocalizations> AppLocalizationsDelegate::load(const LocaleCode &locale) const
{
    return lookupAppLocalizations(locale);
}

bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate &old) const
{
    Q_UNUSED(old);
    return false;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const LocaleCode &locale)
{
    const QString language = locale.canonicalLanguageCode();
    const QString country = locale.canonicalCountryCode();

    // The script decides before the country: "zh_Hant_CN" is Traditional Chinese.
    if (language == QLatin1String("zh") && locale.scriptCode == QLatin1String("Hant"))
        return std::make_unique<AppLocalizationsZhHant>();
    // Has to stand before the plain "zh" test below, which would otherwise take this locale too.
    // "zh_CN" ends here, while "zh_SG" falls through to AppLocalizationsZh.
    if (language == QLatin1String("zh") && country == QLatin1String("CN"))
        return std::make_unique<AppLocalizationsZhCn>();

    if (language == QLatin1String("de"))
        return std::make_unique<AppLocalizationsDe>();
    if (language == QLatin1String("en"))
        return std::make_unique<AppLocalizationsEn>();
    if (language == QLatin1String("es"))
        return std::make_unique<AppLocalizationsEs>();
    if (language == QLatin1String("fr"))
        return std::make_unique<AppLocalizationsFr>();
    if (language == QLatin1String("ja"))
        return std::make_unique<AppLocalizationsJa>();
    if (language == QLatin1String("zh"))
        return std::make_unique<AppLocalizationsZh>();

    // Reached for a language outside the six, an empty code included. The message shows the locale
    // through toString(), so a retired code appears as it was given.
    throw AppError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") + locale.toString()
                   + QStringLiteral("\". This is likely an issue with the localizations generation tool. "
                                    "Please file an issue with a reproducible sample app and the "
                                    "localizations generation configuration that was used."));
}

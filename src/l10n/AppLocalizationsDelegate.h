#pragma once

#include "l10n/AppLocalizations.h"

#include <memory>

// The catalogue's loader, the first of the application's localisation loaders.
// Loading is synchronous: the catalogue is usable at once.
class AppLocalizationsDelegate
{
public:
    // True for the languages "de", "en", "es", "fr", "ja" and "zh", whatever the
    // script and country.
    bool isSupported(const LocaleCode &locale) const;
    // The catalogue lookupAppLocalizations() gives; throws AppError likewise.
    std::unique_ptr<AppLocalizations> load(const LocaleCode &locale) const;
    // Catalogues are fixed at build time, so a new loader never means new texts.
    bool shouldReload(const AppLocalizationsDelegate &old) const;
};

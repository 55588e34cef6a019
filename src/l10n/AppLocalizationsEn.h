/*
 * Passes "en" to the base and returns the same code from localeName().
 */
#pragma once

#include "l10n/AppLocalizations.h"

// English ("en").
class AppLocalizationsEn : public AppLocalizations
{
public:
    AppLocalizationsEn() : AppLocalizations(QStringLiteral("en")) { }
    QString localeName() const override { return QStringLiteral("en"); }
};

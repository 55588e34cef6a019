/*
 * Passes "es" to the base and returns the same code from localeName().
 */
#pragma once

#include "l10n/AppLocalizations.h"

// Spanish ("es").
class AppLocalizationsEs : public AppLocalizations
{
public:
    AppLocalizationsEs() : AppLocalizations(QStringLiteral("es")) { }
    QString localeName() const override { return QStringLiteral("es"); }
};

/*
 * Passes "ja" to the base and returns the same code from localeName().
 */
#pragma once

#include "l10n/AppLocalizations.h"

// Japanese ("ja").
class AppLocalizationsJa : public AppLocalizations
{
public:
    AppLocalizationsJa() : AppLocalizations(QStringLiteral("ja")) { }
    QString localeName() const override { return QStringLiteral("ja"); }
};

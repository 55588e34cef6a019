/*
 * Passes "fr" to the base and returns the same code from localeName().
 */
#pragma once

#include "l10n/AppLocalizations.h"

// French ("fr").
class AppLocalizationsFr : public AppLocalizations
{
public:
    AppLocalizationsFr() : AppLocalizations(QStringLiteral("fr")) { }
    QString localeName() const override { return QStringLiteral("fr"); }
};

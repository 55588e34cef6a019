/*
 * Passes "de" to the base and returns the same code from localeName().
 */
#pragma once

#include "l10n/AppLocalizations.h"

// German ("de").
class AppLocalizationsDe : public AppLocalizations
{
public:
    AppLocalizationsDe() : AppLocalizations(QStringLiteral("de")) { }
    QString localeName() const override { return QStringLiteral("de"); }
};

#pragma once

#include "l10n/AppLocalizations.h"

// Simplified Chinese ("zh"); the base of the two other Chinese catalogues.
class AppLocalizationsZh : public AppLocalizations
{
public:
    AppLocalizationsZh() : AppLocalizations(QStringLiteral("zh")) { }
    QString localeName() const override { return QStringLiteral("zh"); }

protected:
    explicit AppLocalizationsZh(const QString &dataName) : AppLocalizations(dataName) { }
};

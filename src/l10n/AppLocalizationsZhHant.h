#pragma once

#include "l10n/AppLocalizationsZh.h"

// Traditional Chinese ("zh" with script "Hant"), with its own texts for every key.
class AppLocalizationsZhHant : public AppLocalizationsZh
{
public:
    AppLocalizationsZhHant() : AppLocalizationsZh(QStringLiteral("zh_Hant")) { }
    QString localeName() const override { return QStringLiteral("zh_Hant"); }
};

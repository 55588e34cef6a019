#pragma once

#include "l10n/AppLocalizationsZh.h"

// Simplified Chinese for China ("zh" with country "CN"). It reads the same data
// file as AppLocalizationsZh, so its texts are exactly the Simplified ones.
class AppLocalizationsZhCn : public AppLocalizationsZh
{
public:
    AppLocalizationsZhCn() = default;
    QString localeName() const override { return QStringLiteral("zh_CN"); }
};

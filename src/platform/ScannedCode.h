#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// One code the scanner read in a frame: its text (UTF-8 decoded) and its format's name
// ("QRCode", "Code128", ...).
struct ScannedCode
{
    QString text;
    QString format;

    bool operator==(const ScannedCode &other) const = default;
};

// What one scan reports: every code of a frame, in the order the decoder found them.
using ScanReport = QList<ScannedCode>;

Q_DECLARE_METATYPE(ScanReport)

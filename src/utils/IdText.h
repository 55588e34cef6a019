#pragma once

#include <QJsonValue>
#include <QString>

// Server ids arrive as strings or numbers. Every place that compares, stores or
// sends an id goes through this one text form: strings as they are, integral
// numbers as plain decimal digits (never "1.0" or an exponent), anything else empty.
QString idText(const QJsonValue &value);

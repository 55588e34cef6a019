#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace JsonReply {

// A reply's JSON. An invalid UTF-8 sequence is read as U+FFFD instead of failing the
// whole document: one bad byte in one record of a history must not cost the records
// beside it.
QJsonDocument parse(const QByteArray &bytes, QJsonParseError *error);

} // namespace JsonReply

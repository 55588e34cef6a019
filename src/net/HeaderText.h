#pragma once

#include "net/HttpClient.h"

#include <QByteArrayView>

// What may stand in a request's header. A line break, a NUL or another control
// character (a tab aside) ends the header line early and starts one of its own: a
// stored value holding one would add headers to every request.
namespace HeaderText {

bool isHeaderText(QByteArrayView text);
// Whether every name (not empty) and value is header text.
bool areSafe(const HttpHeaders &headers);

} // namespace HeaderText

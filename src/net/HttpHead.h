#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QUrl>

// The pieces of an HTTP/1.1 head that this client writes by hand (the WebSocket
// handshake).
namespace HttpHead {

// The head's first two lines, "METHOD target HTTP/1.1" and Host. Host names the port
// unless it is `defaultPort` (-1: whenever the URL names one).
QByteArray requestStart(const QByteArray &method, const QUrl &url, int defaultPort);
// Header names, and the tokens of some values, are compared regardless of case.
bool sameName(QByteArrayView a, QByteArrayView b);

} // namespace HttpHead

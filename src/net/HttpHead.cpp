/*
 * Builds a request line with its Host header from a URL's encoded parts, and compares header names
 * regardless of case, without keeping any state.
 */
#include "net/HttpHead.h"

QByteArray HttpHead::requestStart(const QByteArray &method, const QUrl &url, int defaultPort)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 host comes without brackets and needs them before a port.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
}

bool HttpHead::sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

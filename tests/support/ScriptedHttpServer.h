#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>

class QTcpServer;

// A loopback HTTP server for the roads the relay cannot take: it reads each request whole
// (head and Content-Length body), answers it with the next scripted reply and closes; an
// empty reply is never sent (the request hangs). Over TLS when given a configuration with
// a certificate and key.
class ScriptedHttpServer : public QObject
{
public:
    explicit ScriptedHttpServer(QList<QByteArray> replies, const QSslConfiguration &tls = {});
    ~ScriptedHttpServer() override;

    // A reply that does not end: `head`, then `repeated` again and again, as fast as the
    // client takes it or one every `everyMs`, until the client goes, `maxBytes` were sent
    // or `maxMs` passed (then the connection closes).
    struct Stream
    {
        QByteArray head;
        QByteArray repeated;
        int everyMs = 0;
        qint64 maxBytes = 64LL * 1024 * 1024;
        int maxMs = 60000;
    };
    // The reply to the request of this index (0 for the first) is the stream.
    void setStream(int request, Stream stream) { m_streams.insert(request, std::move(stream)); }
    // Bytes sent of streams so far.
    qint64 streamedBytes = 0;

    // An address on this server ("http" or, over TLS, "https").
    QString url(const QString &path) const;

    // Every request received whole, as sent.
    QList<QByteArray> requests;

    // A self-signed certificate for 127.0.0.1 and its key, made with openssl into `dir`;
    // a null configuration when openssl is missing.
    static QSslConfiguration selfSignedTls(const QString &dir);

private:
    void serve(class QTcpSocket *socket);
    void pump(class QTcpSocket *socket, const Stream &stream);

    std::unique_ptr<QTcpServer> m_server;
    QList<QByteArray> m_replies;
    QHash<int, Stream> m_streams;
    bool m_tls = false;
};

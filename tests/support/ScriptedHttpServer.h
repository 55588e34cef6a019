#pragma once

#include <QByteArray>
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

    // An address on this server ("http" or, over TLS, "https").
    QString url(const QString &path) const;

    // Every request received whole, as sent.
    QList<QByteArray> requests;

    // A self-signed certificate for 127.0.0.1 and its key, made with openssl into `dir`;
    // a null configuration when openssl is missing.
    static QSslConfiguration selfSignedTls(const QString &dir);

private:
    void serve(class QTcpSocket *socket);

    std::unique_ptr<QTcpServer> m_server;
    QList<QByteArray> m_replies;
    bool m_tls = false;
};

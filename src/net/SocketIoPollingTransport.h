#pragma once

#include "net/SocketIoTransport.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

// Engine.IO over HTTP long-polling: one GET waiting for the server's packets and
// at most one POST carrying ours at a time; packets queued meanwhile go out
// together in the next POST, joined by the record separator.
class SocketIoPollingTransport : public SocketIoTransport
{
    Q_OBJECT
public:
    explicit SocketIoPollingTransport(QObject *parent = nullptr);
    ~SocketIoPollingTransport() override;

    QString name() const override { return QStringLiteral("polling"); }
    void open(const QUrl &url) override;
    void send(const QList<QByteArray> &packets) override;
    void setSessionId(const QString &sid) override;
    void setMaxPayload(qint64 maxPayload) override { m_maxPayload = maxPayload; }
    void close() override;

private:
    QUrl requestUrl() const;
    void poll();
    void flush();
    void onPollFinished(QNetworkReply *reply);
    void onPostFinished(QNetworkReply *reply);
    void fail();
    // The end of a close: the waiting GET goes, then this transport.
    void finishClosing();

    QNetworkAccessManager *m_network = nullptr;
    QUrl m_url;
    QString m_sid;
    QPointer<QNetworkReply> m_poll;
    QPointer<QNetworkReply> m_post;
    QList<QByteArray> m_queue;
    qint64 m_maxPayload = 1000000;
    quint64 m_requestCounter = 0;
    bool m_opened = false;
    bool m_closed = false;
};

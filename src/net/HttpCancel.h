#pragma once

#include <QObject>

// Lets whoever started a request end it: cancel() aborts the running request at once
// (it then answers as failed, OperationCanceledError), and a request handed a token
// that is already cancelled is not sent at all. Cancelling twice does nothing more.
class HttpCancel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        Q_EMIT cancelled();
    }
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

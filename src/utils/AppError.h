#pragma once

#include <QString>

#include <exception>

// The one failure type of this program's clients. Its message is the system's own
// text (mostly Chinese); text() is the form that log lines, notices and kept error
// texts show: "Exception: " followed by the message.
class AppError : public std::exception
{
public:
    explicit AppError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) { }

    const QString &message() const { return m_message; }
    QString text() const { return QStringLiteral("Exception: ") + m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The text form of any caught failure, for log lines and notices.
QString errorText(const std::exception &error);
QString currentErrorText(std::exception_ptr error);

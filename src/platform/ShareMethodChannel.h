#pragma once

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The method channel "com.velmora.app/share" to the native host: the host holds what the
// operating system shared into the application and answers "isShareIntent",
// "getSharedData" and "finishShare". Answers travel as QVariant (maps, lists, texts,
// booleans; an invalid QVariant is "nothing").
class ShareMethodChannel
{
public:
    static ShareMethodChannel &instance();
    static QString channelName() { return QStringLiteral("com.velmora.app/share"); }

    // The host's side of the channel; it may throw AppError to answer with an error.
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;
    void setHandler(Handler handler);
    bool hasHandler() const { return bool(m_handler); }

    // Calls a method on the host and awaits its answer. Throws AppError when no host
    // answers the channel or the host answers with an error.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {});
    // The same with a time limit on the clock seam: none when the host has not answered
    // within limitMs (its late answer is then dropped). Throws like invokeMethod.
    QCoro::Task<std::optional<QVariant>> invokeMethodWithin(QString method, int limitMs);

private:
    ShareMethodChannel() = default;
    Handler m_handler;
};

#include "platform/ShareMethodChannel.h"

#include "utils/AppError.h"

ShareMethodChannel &ShareMethodChannel::instance()
{
    static ShareMethodChannel channel;
    return channel;
}

void ShareMethodChannel::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

QCoro::Task<QVariant> ShareMethodChannel::invokeMethod(QString method, QVariant arguments)
{
    if (!m_handler)
        throw AppError(QStringLiteral("MissingPluginException(No implementation found for method ") + method
                       + QStringLiteral(" on channel ") + channelName() + QLatin1Char(')'));
    // A copy: the host may replace its handler while a call is under way.
    const Handler handler = m_handler;
    co_return co_await handler(std::move(method), std::move(arguments));
}

/*
 * Runs one HTTP/1.1 request over a socket, driven by the socket's signals. Once connected,
 * queueMore() writes head, source and tail in that order and is called again for each
 * bytesWritten, so the socket's own buffer paces the reading of the source. Incoming bytes go
 * through arrived() to parse(), which takes heads off m_in until a final one fixes the body's
 * framing; body data then leaves through deliver(). Completion, failure and stop() meet in end(),
 * which sets m_ended, shuts the socket and resumes the waiter. A callback may end the exchange, so
 * m_ended is tested again before work goes on.
 */
#include "net/HttpExchange.h"

#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>

#include <limits>
#include <optional>
#include <utility>

namespace {

// How much of the source is read at a time, and how much may wait in the socket's own
// buffer for the system to take it.
constexpr qint64 kSourceChunkBytes = 256 * 1024;
constexpr qint64 kQueuedBytes = 2 * 1024 * 1024;
// What the socket reads ahead of the owner: a fast server never fills the memory.
constexpr qint64 kReadBufferBytes = 1024 * 1024;
// A status line and headers (or a chunk's size line) longer than this are no HTTP.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

// The three TLS errors share one result, and a value not listed becomes UnknownNetworkError.
QNetworkReply::NetworkError networkErrorOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

// The size of a chunk from its line (hexadecimal, then maybe an extension after ";"),
// read in place: a body of one-byte chunks has millions of them.
std::optional<qint64> chunkSize(QByteArrayView line)
{
    qsizetype i = 0;
    const auto blank = [&line](qsizetype at) { return line[at] == ' ' || line[at] == '\t'; };
    while (i < line.size() && blank(i))
        ++i;
    qint64 size = 0;
    qsizetype digits = 0;
    for (; i < line.size(); ++i, ++digits) {
        const char c = line[i];
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        if (value < 0)
            break;
        // Tested before the multiplication: a size up to max >> 4, times 16 plus 15, still fits in
        // qint64. Sixteen digits starting with 7 pass, while sixteen starting with 8 are refused
        // at the last one.
        if (size > (std::numeric_limits<qint64>::max() >> 4))
            return std::nullopt;
        size = size * 16 + value;
    }
    while (i < line.size() && blank(i))
        ++i;
    // At least one digit is required, and only an extension may follow the number. "1A;x=1" gives
    // 1 * 16 + 10 = 26, while "1Ag" and an empty line give nothing.
    if (digits == 0 || (i < line.size() && line[i] != ';'))
        return std::nullopt;
    return size;
}

} // namespace

HttpExchange::HttpExchange(QUrl url, QByteArray head, QIODevice *source, qint64 sourceBytes, QByteArray tail)
    : m_url(std::move(url))
    , m_requestHead(std::move(head))
    , m_source(source)
    , m_sourceBytes(source ? sourceBytes : 0)
    , m_tail(std::move(tail))
{
    // The sum is fixed here as the total for onWritten: a head of 300 bytes, a source of 1000 and
    // a tail of 50 make 1350. A null source counts as zero, whatever length was passed.
    m_total = m_requestHead.size() + m_sourceBytes + m_tail.size();
}

HttpExchange::~HttpExchange()
{
    // The waiter is forgotten, not resumed. The signals are cut before abort(), which can emit
    // disconnected and would otherwise call closed() in the middle of destruction.
    m_waiting = {};
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void HttpExchange::Release::operator()(HttpExchange *exchange) const
{
    // end() is not used here because it would resume the waiter, whose frame may be the one
    // letting go of this exchange. An exchange that has already ended keeps its outcome and only
    // needs deleting.
    if (!exchange->m_ended) {
        exchange->m_ended = true;
        exchange->m_outcome = QNetworkReply::OperationCanceledError;
        exchange->m_waiting = {};
        if (exchange->m_socket) {
            exchange->m_socket->disconnect(exchange);
            exchange->m_socket->abort();
        }
    }
    exchange->deleteLater();
}

QByteArray HttpExchange::requestStart(const QByteArray &method, const QUrl &url, int defaultPort)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    // QUrl gives an IPv6 host without brackets; they are put back so that the address's colons are
    // not taken for a port, as in "[::1]:8080".
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(defaultPort) != defaultPort)
        host += ':' + QByteArray::number(url.port());
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
}

bool HttpExchange::sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QByteArray HttpExchange::requestHead(const QByteArray &method, const QUrl &url,
                                     const QList<QPair<QByteArray, QByteArray>> &headers,
                                     const QList<QPair<QByteArray, QByteArray>> &framing)
{
    // The default port follows the scheme, so an https URL naming 443 gets no port in Host and one
    // naming 8443 gets ":8443".
    QByteArray head = requestStart(method, url, url.scheme() == QLatin1String("https") ? 443 : 80);
    const auto unsafe = [](const QByteArray &text) { return text.contains('\r') || text.contains('\n'); };
    for (const auto &[name, value] : headers) {
        // The framing headers are this exchange's own; a line break would start a header
        // nobody asked for.
        if (sameName(name, "Host") || sameName(name, "Content-Length") || sameName(name, "Content-Type")
            || sameName(name, "Connection") || sameName(name, "Transfer-Encoding") || sameName(name, "Expect")
            || unsafe(name) || unsafe(value))
            continue;
        head += name + ": " + value + "\r\n";
    }
    // These lines skip the filter above and are written as given, so the caller must pass them
    // without line breaks.
    for (const auto &[name, value] : framing)
        head += name + ": " + value + "\r\n";
    // One connection serves one reply, and the server's close can then mark the end of a body that
    // has no announced length.
    head += "Connection: close\r\n\r\n";
    return head;
}

void HttpExchange::start()
{
    const bool tls = m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    if (tls) {
        // A TLS socket emits connected before its handshake, so encrypted is the signal that lets
        // the request start.
        auto *ssl = new QSslSocket(this);
        connect(ssl, &QSslSocket::encrypted, this, &HttpExchange::connected);
        m_socket = ssl;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::connected, this, &HttpExchange::connected);
    }
    m_socket->setReadBufferSize(kReadBufferBytes);
    connect(m_socket, &QAbstractSocket::bytesWritten, this, &HttpExchange::written);
    connect(m_socket, &QAbstractSocket::readyRead, this, &HttpExchange::arrived);
    // The header only forward-declares QAbstractSocket and cannot name its nested enum, so the
    // error travels as an int.
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { socketFailed(int(error)); });
    connect(m_socket, &QAbstractSocket::disconnected, this, &HttpExchange::closed);
    const quint16 port = quint16(m_url.port(tls ? 443 : 80));
    if (tls)
        static_cast<QSslSocket *>(m_socket)->connectToHostEncrypted(m_url.host(), port);
    else
        m_socket->connectToHost(m_url.host(), port);
}

void HttpExchange::stop(QNetworkReply::NetworkError error)
{
    end(error);
}

void HttpExchange::connected()
{
    m_connected = true;
    // If the callback stops the exchange, the loop in queueMore() finds m_ended set and writes
    // nothing.
    if (onConnected)
        onConnected();
    queueMore();
}

void HttpExchange::written(qint64 bytes)
{
    if (m_ended)
        return;
    m_written += bytes;
    if (onWritten) {
        // The count is capped at m_total, so a report never exceeds the announced length.
        onWritten(qMin(m_written, m_total), m_total);
        if (m_ended)
            return;
    }
    queueMore();
}

void HttpExchange::queueMore()
{
    // Filling stops once 2 MiB wait in the socket. If the system takes nothing meanwhile, a
    // 500-byte head and eight pieces of 256 KiB are queued, and the ninth waits for the next
    // bytesWritten.
    while (!m_ended && m_connected && m_socket->bytesToWrite() < kQueuedBytes) {
        if (!m_headQueued) {
            m_socket->write(m_requestHead);
            m_headQueued = true;
        } else if (m_sourceQueued < m_sourceBytes) {
            // Reading starts at the device's current position and never goes past the announced
            // length, even if the source has grown. A short read is fine: the count moves by what
            // came, and the next round asks for the rest.
            const QByteArray piece = m_source->read(qMin(kSourceChunkBytes, m_sourceBytes - m_sourceQueued));
            if (piece.isEmpty()) {
                // The source could not be read, or it shrank since the request began: the
                // announced length can no longer be kept.
                end(QNetworkReply::UnknownContentError);
                return;
            }
            m_socket->write(piece);
            m_sourceQueued += piece.size();
        } else if (!m_tailQueued) {
            if (!m_tail.isEmpty())
                m_socket->write(m_tail);
            // Set for an empty tail too, so that the next round reaches the final return.
            m_tailQueued = true;
        } else {
            return;
        }
    }
}

void HttpExchange::arrived()
{
    if (m_ended)
        return;
    if (onBytes) {
        onBytes();
        if (m_ended)
            return;
    }
    // Body bytes counted by length or until the close go straight to the owner, without
    // passing through the parse buffer.
    while (!m_ended && m_in.isEmpty() && m_reading == Reading::Body && m_framing != BodyFraming::Chunked
           && m_socket->bytesAvailable() > 0) {
        // The read is capped at what the announced length leaves: with 300 bytes due and 500
        // waiting, only 300 are taken. The loop needs an empty m_in because bytes left there came
        // earlier and must go out first.
        const qint64 wanted = m_framing == BodyFraming::Length ? m_remaining : kReadBufferBytes;
        // One buffer for every piece: a fresh megabyte for each read would be new pages
        // from the system (and their faults) every time.
        if (m_pieceBuffer.size() < kReadBufferBytes)
            m_pieceBuffer.resize(kReadBufferBytes);
        const qint64 got = m_socket->read(m_pieceBuffer.data(), qMin<qint64>(wanted, kReadBufferBytes));
        if (got <= 0)
            break;
        if (m_framing == BodyFraming::Length)
            m_remaining -= got;
        deliver(QByteArray::fromRawData(m_pieceBuffer.constData(), qsizetype(got)));
        if (!m_ended && m_framing == BodyFraming::Length && m_remaining == 0)
            end(QNetworkReply::NoError);
    }
    if (m_ended)
        return;
    // Heads and chunked data take this way, as does any body data that must follow bytes already
    // in m_in.
    m_in += m_socket->readAll();
    parse();
}

void HttpExchange::socketFailed(int error)
{
    if (m_ended)
        return;
    // A server that answers and closes while the request is still going up (a refusal)
    // breaks the request; the answer it gave stands.
    if (m_socket->bytesAvailable() > 0) {
        arrived();
        if (m_ended)
            return;
    }
    // A remote close is no failure by itself: closed() judges by the framing whether the reply is
    // whole.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        closed();
        return;
    }
    end(networkErrorOf(QAbstractSocket::SocketError(error)));
}

void HttpExchange::closed()
{
    if (m_ended)
        return;
    if (m_socket->bytesAvailable() > 0) {
        arrived();
        if (m_ended)
            return;
    }
    // A reply with a length or in chunks ends itself when its last byte is parsed, so one still
    // open here was cut short. Only a body framed by the close is complete now.
    if (m_reading == Reading::Body && m_framing == BodyFraming::UntilClose) {
        end(QNetworkReply::NoError);
        return;
    }
    end(QNetworkReply::RemoteHostClosedError);
}

void HttpExchange::parse()
{
    // Each interim answer is one round of this loop, since the final head may already be in the
    // same read.
    while (!m_ended && m_reading == Reading::Head) {
        if (!parseHead())
            return;
    }
    if (!m_ended && m_reading == Reading::Body)
        parseBody();
}

bool HttpExchange::parseHead()
{
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    // False means either that more bytes are needed or that the exchange has ended. A blank line
    // found beyond the limit is refused as well, because m_in is then longer than the limit too.
    if (end < 0 || end > kMaxHeadBytes) {
        if (m_in.size() > kMaxHeadBytes)
            this->end(QNetworkReply::ProtocolFailure);
        return false;
    }
    const QList<QByteArray> lines = m_in.left(end).split('\n');
    // The head leaves together with its four-byte end, so m_in now starts with the body or, after
    // an interim answer, with the next head.
    m_in.remove(0, end + 4);
    const QByteArray statusLine = lines.value(0).trimmed();
    bool numeric = false;
    // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11, hence the minimum of 12 characters
    // below.
    const int status = statusLine.mid(9, 3).toInt(&numeric);
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || !numeric || status < 100) {
        this->end(QNetworkReply::ProtocolFailure);
        return false;
    }
    if (status < 200)
        return true; // an interim answer ("100 Continue"); the real one follows
    ReplyHead head;
    head.status = status;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        head.headers.append({name, value});
        if (sameName(name, "Content-Length")) {
            bool ok = false;
            head.length = value.toLongLong(&ok);
            if (!ok || head.length < 0) {
                this->end(QNetworkReply::ProtocolFailure);
                return false;
            }
        } else if (sameName(name, "Transfer-Encoding")) {
            chunked = value.toLower().contains("chunked");
        } else if (sameName(name, "Location")) {
            head.location = value;
        }
    }
    // Chunked framing outranks a Content-Length, and the owner then sees no announced length in
    // onHead.
    if (chunked)
        head.length = -1;
    m_replyHead = std::move(head);
    m_framing = chunked                   ? BodyFraming::Chunked
                : m_replyHead.length >= 0 ? BodyFraming::Length
                                          : BodyFraming::UntilClose;
    m_remaining = m_replyHead.length;
    // The framing and state are set before onHead runs, so a stop() from the callback meets a
    // consistent exchange and its Done is not overwritten.
    m_reading = Reading::Body;
    if (onHead)
        onHead(m_replyHead);
    // With a length of 0 no body byte will come to finish the reply later, so it finishes here.
    if (!m_ended && m_framing == BodyFraming::Length && m_remaining == 0)
        this->end(QNetworkReply::NoError);
    return true;
}

void HttpExchange::parseBody()
{
    if (m_framing == BodyFraming::UntilClose) {
        if (!m_in.isEmpty())
            deliver(std::exchange(m_in, {}));
        return;
    }
    if (m_framing == BodyFraming::Length) {
        if (m_in.isEmpty())
            return;
        // With 10 bytes due and 14 in the buffer, 10 are delivered and 4 dropped.
        const qsizetype taken = qsizetype(qMin<qint64>(m_remaining, m_in.size()));
        QByteArray piece;
        if (taken == m_in.size()) {
            piece = std::exchange(m_in, {});
        } else {
            // Bytes beyond the announced length are no part of this reply.
            piece = m_in.left(taken);
            m_in.clear();
        }
        m_remaining -= taken;
        deliver(piece);
        if (!m_ended && m_remaining == 0)
            end(QNetworkReply::NoError);
        return;
    }
    // The buffer is read from a position and cut once at the end, and the data of every
    // chunk in it goes out as one piece: a body in tiny chunks costs neither a move of
    // the whole buffer nor a delivery per chunk.
    qsizetype at = 0;
    m_gathered.resize(0);
    const auto flush = [this]() {
        if (!m_gathered.isEmpty())
            deliver(m_gathered);
        m_gathered.resize(0);
    };
    bool more = true;
    // m_chunk and m_remaining outlive the call, so a chunk may be split between reads at any byte.
    // For "4\r\nWiki\r\n0\r\n\r\n" the position goes 3 after the size line, 7 after the data, 9
    // after its line break and 12 after the zero size, where the empty line ends the reply.
    while (!m_ended && more) {
        if (m_chunk == Chunk::Size) {
            const qsizetype lineEnd = m_in.indexOf("\r\n", at);
            if (lineEnd < 0) {
                if (m_in.size() - at > kMaxHeadBytes)
                    end(QNetworkReply::ProtocolFailure);
                // The position stays at the start of the unfinished line, which is kept in m_in
                // and searched again when more has arrived.
                more = false;
                continue;
            }
            const std::optional<qint64> size = chunkSize(QByteArrayView(m_in).sliced(at, lineEnd - at));
            at = lineEnd + 2;
            if (!size) {
                end(QNetworkReply::ProtocolFailure);
                return;
            }
            m_remaining = *size;
            m_chunk = m_remaining == 0 ? Chunk::Trailer : Chunk::Data;
        } else if (m_chunk == Chunk::Data) {
            if (at >= m_in.size()) {
                more = false;
                continue;
            }
            const qsizetype taken = qsizetype(qMin<qint64>(m_remaining, m_in.size() - at));
            m_gathered.append(m_in.constData() + at, taken);
            at += taken;
            m_remaining -= taken;
            if (m_remaining == 0)
                m_chunk = Chunk::DataEnd;
            // Keeps the gathered data from growing with the whole buffer when much has arrived at
            // once.
            if (m_gathered.size() >= kReadBufferBytes)
                flush();
        } else if (m_chunk == Chunk::DataEnd) {
            if (m_in.size() - at < 2) {
                more = false;
                continue;
            }
            at += 2;
            m_chunk = Chunk::Size;
        } else {
            // Trailers end with an empty line.
            flush();
            if (m_ended)
                return;
            // The data went out first because end() resumes the waiter, which expects the body to
            // be complete. Either an empty line stands right here, or trailer fields come before
            // it; those are dropped. With neither found, the state stays Trailer until more
            // arrives.
            const qsizetype blank = m_in.indexOf("\r\n", at);
            if (blank == at || m_in.indexOf("\r\n\r\n", at) >= 0)
                end(QNetworkReply::NoError);
            more = false;
        }
    }
    if (m_ended)
        return;
    flush();
    if (m_ended)
        return;
    if (at >= m_in.size())
        m_in.resize(0);
    else if (at > 0)
        m_in.remove(0, at);
}

void HttpExchange::deliver(const QByteArray &piece)
{
    if (onBody && !piece.isEmpty())
        onBody(piece);
}

void HttpExchange::end(QNetworkReply::NetworkError outcome)
{
    // The first outcome stands; later calls change nothing.
    if (m_ended)
        return;
    m_ended = true;
    m_outcome = outcome;
    m_reading = m_reading == Reading::Head ? Reading::Head : Reading::Done;
    if (m_socket) {
        // Cut before abort(), whose disconnected signal would otherwise come back into closed().
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // The handle is taken out before resuming, so it cannot be resumed twice. This stays the last
    // step, because the waiter runs inside it and may release the exchange.
    if (m_waiting)
        std::exchange(m_waiting, {}).resume();
}

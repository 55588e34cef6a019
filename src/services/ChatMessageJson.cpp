/*
 * Turns chat message records into JSON text and back, working on the packed bytes a record holds
 * instead of building a JSON document for each message. Reading tries a direct reader first; an
 * object outside its narrow form goes to QJsonDocument, so a refusal there does not yet mean bad
 * JSON. One reader takes a whole array or nothing, another picks the intact messages out of
 * damaged text. Writing appends to one growing buffer and lists the keys in QJsonObject's own
 * order, falling back to the document writer when a record has other keys. Both directions rely on
 * values being packed in slot order, with a bit set for each slot that is present.
 */
#include "services/ChatMessageRecord.h"

#include "services/ChatMessagePacking.h"

#include <QJsonDocument>
#include <QLocale>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

using namespace ChatMessagePacking;

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The end of the object or array that starts at begin (one past its closing bracket),
// or null when the text ends first or holds a control character that JSON does not
// allow there (unescaped in a string, or outside one other than white space).
const char *endOfNested(const char *begin, const char *end)
{
    // Braces and square brackets share one counter, so a mismatched pair such as "{]" passes here;
    // the JSON parser that gets the slice next refuses it.
    int depth = 0;
    bool inString = false;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 && (inString || !isJsonSpace(c)))
            return nullptr;
        if (inString) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // begin is on an opening bracket, so depth is 1 after the first byte and reaches 0
            // only at the bracket that closes it.
            if (--depth == 0)
                return p + 1;
        }
    }
    return nullptr;
}

} // namespace

// Strict reading: one array holding only objects, with nothing but white space around it. Any
// fault gives nullopt and drops the messages already read, so a caller can tell damaged text from
// an empty array, which gives an empty list.
std::optional<ChatMessageList> chatMessagesFromJsonText(const QByteArray &json)
{
    const char *p = json.constData();
    const char *const end = p + json.size();
    const auto skipSpace = [&p, end] {
        while (p < end && isJsonSpace(*p))
            ++p;
    };
    skipSpace();
    if (p == end || *p != '[')
        return std::nullopt;
    ++p;
    ChatMessageList messages;
    skipSpace();
    if (p < end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            skipSpace();
            if (p == end || *p != '{')
                return std::nullopt;
            // On success read() moves p past the object; on refusal it leaves p on the "{", which
            // is what lets the fallback below start over on the same object.
            if (std::optional<ChatMessageRecord> record = ChatMessageJson::read(p, end)) {
                messages.append(std::move(*record));
            } else {
                const char *const objectEnd = endOfNested(p, end);
                if (!objectEnd)
                    return std::nullopt;
                // fromRawData wraps the slice without copying it. That holds because json outlives
                // the parse.
                QJsonParseError error{};
                const QJsonDocument object =
                    QJsonDocument::fromJson(QByteArray::fromRawData(p, qsizetype(objectEnd - p)), &error);
                if (error.error != QJsonParseError::NoError || !object.isObject())
                    return std::nullopt;
                messages.append(ChatMessageRecord(object.object()));
                p = objectEnd;
            }
            skipSpace();
            // After a comma the loop demands another "{", so a trailing comma as in "[{},]" makes
            // the whole read fail.
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == ']') {
                ++p;
                break;
            }
            return std::nullopt;
        }
    }
    skipSpace();
    // Text after the closing bracket, as in "[] x", also counts as damage.
    if (p != end)
        return std::nullopt;
    // Gives back the spare capacity that growing by append left behind.
    messages.squeeze();
    return messages;
}

// Lenient reading for text the strict reader refuses: keeps each object that parses and has an
// "id", and skips the rest. From a text cut off as [{"id":"a"},{"id": it returns the first
// message, since the second never closes. It has no failure result; the list is just empty when
// nothing is found.
ChatMessageList salvageChatMessages(const QByteArray &json)
{
    ChatMessageList messages;
    const char *const begin = json.constData();
    const char *const end = begin + json.size();
    // Starts after the first "[", or at the beginning if there is none. For empty input memchr
    // finds nothing and the loop does not run.
    const char *p = static_cast<const char *>(std::memchr(begin, '[', size_t(json.size())));
    p = p ? p + 1 : begin;
    while (p < end) {
        const char *const start = static_cast<const char *>(std::memchr(p, '{', size_t(end - p)));
        if (!start)
            break;
        const char *const objectEnd = endOfNested(start, end);
        if (objectEnd) {
            QJsonParseError error{};
            const QJsonDocument object =
                QJsonDocument::fromJson(QByteArray::fromRawData(start, qsizetype(objectEnd - start)), &error);
            // After a damaged object the scan also meets the objects nested inside it. Asking for
            // the "id" key keeps out those that have none.
            if (error.error == QJsonParseError::NoError && object.isObject() && object.object().contains(idKey)) {
                messages.append(ChatMessageRecord(object.object()));
                // Moves past the whole object, so that objects nested in an accepted one are not
                // taken as messages too.
                p = objectEnd;
                continue;
            }
        }
        // A damaged object: the next one may start anywhere after its first bracket.
        p = start + 1;
    }
    messages.squeeze();
    return messages;
}

// ---------------------------------------------------------------------------------------
// Writing records as JSON text

// A text written into a buffer that grows as needed; taken out at its written length.
class ChatMessagePacking::JsonText
{
public:
    explicit JsonText(qsizetype expected) { m_bytes.resize(std::max<qsizetype>(expected, 64)); }

    // Room for n more bytes at cursor().
    char *room(qsizetype n)
    {
        // Growth at least doubles the buffer: with 64 bytes and 60 used, asking for 10 gives 128
        // and asking for 200 gives 260. The resize may move the bytes, so a pointer from an
        // earlier room() must not be used after the next room() or append().
        if (m_bytes.size() - m_used < n)
            m_bytes.resize(std::max(m_bytes.size() * 2, m_used + n));
        return m_bytes.data() + m_used;
    }
    // Takes the end pointer of what was written through the last room() pointer; until this call
    // those bytes do not count as written.
    void advance(char *to) { m_used = qsizetype(to - m_bytes.constData()); }
    void append(char c) { *room(1) = c, ++m_used; }
    void append(const char *data, qsizetype size)
    {
        std::memcpy(room(size), data, size_t(size));
        m_used += size;
    }
    void append(QByteArrayView bytes) { append(bytes.data(), bytes.size()); }
    qsizetype size() const { return m_used; }
    QByteArray take()
    {
        // Cuts off the unwritten tail, then moves the buffer out, so this is the last call to make
        // on the object.
        m_bytes.resize(m_used);
        m_bytes.squeeze();
        return std::move(m_bytes);
    }

private:
    // Its size is the room available, not the text's length; the bytes from m_used on have no
    // meaning yet.
    QByteArray m_bytes;
    qsizetype m_used = 0;
};

namespace {

// Takes 0 to 15 and answers in lower case: 11 gives 'b'.
char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// What QJsonDocument writes for a character below 0x80 inside a string: '"', '\\' and
// the control characters are escaped (the usual five by letter, the rest as \u00XX).
char *escapeAscii(char *out, unsigned c)
{
    *out++ = '\\';
    switch (c) {
    case '"':
        *out++ = '"';
        break;
    case '\\':
        *out++ = '\\';
        break;
    case '\b':
        *out++ = 'b';
        break;
    case '\f':
        *out++ = 'f';
        break;
    case '\n':
        *out++ = 'n';
        break;
    case '\r':
        *out++ = 'r';
        break;
    case '\t':
        *out++ = 't';
        break;
    default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = hexDigit(c >> 4);
        *out++ = hexDigit(c & 0xf);
    }
    return out;
}

bool needsEscape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// A text already in UTF-8 (valid: it came from a QString), quoted.
void appendUtf8String(JsonText &text, const char *data, qsizetype size)
{
    char *out = text.room(size * 6 + 2);
    *out++ = '"';
    const char *const end = data + size;
    while (data < end) {
        // Stretches that need no escape are copied in one go; bytes from 0x80 up belong to them
        // and pass unchanged.
        const char *run = data;
        while (data < end && !needsEscape(static_cast<unsigned char>(*data)))
            ++data;
        std::memcpy(out, run, size_t(data - run));
        out += data - run;
        if (data < end)
            out = escapeAscii(out, static_cast<unsigned char>(*data++));
    }
    *out++ = '"';
    text.advance(out);
}

// A text in UTF-16, quoted and written in UTF-8.
void appendUtf16String(JsonText &text, const char16_t *data, qsizetype size)
{
    // Six bytes a unit is again the limit: a control character or a lone surrogate takes six,
    // other single units at most three, and a pair takes four for its two units.
    char *out = text.room(size * 6 + 2);
    *out++ = '"';
    const char16_t *const end = data + size;
    while (data < end) {
        const unsigned u = *data++;
        if (u < 0x80) {
            if (needsEscape(static_cast<unsigned char>(u)))
                out = escapeAscii(out, u);
            else
                *out++ = char(u);
        } else if (u < 0x800) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && data < end && QChar::isLowSurrogate(*data)) {
            // A pair becomes one four-byte sequence: D83D DE00 is U+1F600 and is written as F0 9F
            // 98 80. Reading *data++ here consumes the second unit.
            const char32_t point = QChar::surrogateToUcs4(char16_t(u), *data++);
            *out++ = char(0xf0 | (point >> 18));
            *out++ = char(0x80 | ((point >> 12) & 0x3f));
            *out++ = char(0x80 | ((point >> 6) & 0x3f));
            *out++ = char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(u)) {
            // A lone surrogate (an "id" may hold one) has no UTF-8: escaped.
            *out++ = '\\';
            *out++ = 'u';
            *out++ = hexDigit((u >> 12) & 0xf);
            *out++ = hexDigit((u >> 8) & 0xf);
            *out++ = hexDigit((u >> 4) & 0xf);
            *out++ = hexDigit(u & 0xf);
        } else {
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        }
    }
    *out++ = '"';
    text.advance(out);
}

// Writes the packed value at p as QJsonDocument writes the value it stands for, and
// moves p past it.
void appendPackedValue(JsonText &text, const char *&p)
{
    // p must be on a value's tag byte. Each case moves p past exactly the bytes its value takes.
    const auto tag = Tag(quint8(*p++));
    switch (tag) {
    case tagNull:
        text.append("null", 4);
        return;
    case tagFalse:
        text.append("false", 5);
        return;
    case tagTrue:
        text.append("true", 4);
        return;
    case tagUtf8: {
        const auto length = qsizetype(readLength(p));
        appendUtf8String(text, p, length);
        p += length;
        return;
    }
    case tagUtf16: {
        // This length counts code units, so p moves on by twice as many bytes; for tagUtf8 the
        // length is in bytes.
        const auto length = qsizetype(readLength(p));
        // The packed code units need not be aligned.
        QVarLengthArray<char16_t, 256> units(length);
        std::memcpy(units.data(), p, size_t(length) * sizeof(char16_t));
        appendUtf16String(text, units.constData(), length);
        p += length * qsizetype(sizeof(char16_t));
        return;
    }
    case tagInteger: {
        qint64 integer = 0;
        std::memcpy(&integer, p, sizeof integer);
        p += sizeof integer;
        // The longest qint64, with its sign, takes 20 characters, so to_chars cannot run out of
        // room and its error code needs no check.
        char *out = text.room(24);
        text.advance(std::to_chars(out, out + 24, integer).ptr);
        return;
    }
    case tagDouble: {
        // Copied out with memcpy because the packed bytes may lie at an unaligned address. The
        // shortest form below gives the fewest digits that read back as the same double, so 0.1
        // stays 0.1.
        double real = 0;
        std::memcpy(&real, p, sizeof real);
        p += sizeof real;
        // A whole number is packed as an integer; this is a fraction, a large number
        // or not finite (which JSON cannot hold).
        if (qIsFinite(real))
            text.append(QByteArray::number(real, 'g', QLocale::FloatingPointShortest));
        else
            text.append("null", 4);
        return;
    }
    }
    // Every known tag returns above. Any other byte is undefined behaviour, so the packed bytes
    // must be well formed.
    Q_UNREACHABLE();
}

// The keys of a record without other keys in the order a JSON object holds them (the
// order its text lists them in): a packed key's slot, or -1 for "id".
const std::array<int, slotCount + 1> &keysInObjectOrder()
{
    // Built once, on first use, by asking a QJsonObject that holds all the keys. The order thus
    // comes from Qt itself instead of a list that would have to be kept in step with it. The null
    // values are placeholders; only the keys count.
    static const std::array<int, slotCount + 1> order = [] {
        QJsonObject object{{idKey, QJsonValue::Null}};
        for (const QLatin1String key : packedKeys)
            object.insert(key, QJsonValue::Null);
        std::array<int, slotCount + 1> inOrder{};
        qsizetype index = 0;
        for (const QString &key : object.keys())
            inOrder[size_t(index++)] = key == idKey ? -1 : slotOf(key);
        return inOrder;
    }();
    return order;
}

} // namespace

// Appends one record as a compact JSON object. A record without data becomes "{}".
void ChatMessageJson::write(JsonText &text, const ChatMessageRecord &record)
{
    const ChatMessageRecord::Data *const d = record.d;
    if (!d) {
        text.append("{}", 2);
        return;
    }
    if (!d->others.isEmpty()) {
        // Keys of any kind: written by the document writer itself.
        text.append(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
        return;
    }
    // Where each present slot's value starts: they are packed in slot order, and written
    // in key order.
    std::array<const char *, slotCount> starts{};
    const char *p = d->bytes();
    for (int slot = 0; slot < slotCount; ++slot) {
        // An absent slot takes no bytes, so it must not move p. With slots 0 and 2 present,
        // starts[2] is right behind the value of slot 0 and starts[1] stays null; the same bit
        // test in the loop below keeps that null from being read.
        if (d->present & (1u << slot)) {
            starts[size_t(slot)] = p;
            skipValue(p);
        }
    }
    text.append('{');
    bool first = true;
    for (const int slot : keysInObjectOrder()) {
        // A negative slot stands for the id, which counts as present if it is kept as text or as a
        // number.
        if (slot < 0 ? !(d->present & idBits) : !(d->present & (1u << slot)))
            continue;
        if (!first)
            text.append(',');
        first = false;
        const QLatin1String key = slot < 0 ? idKey : packedKeys[size_t(slot)];
        // The three extra bytes are the two quotes and the colon. The key is copied without
        // escaping, so packed keys must be free of characters that JSON escapes.
        char *out = text.room(key.size() + 3);
        *out++ = '"';
        std::memcpy(out, key.data(), size_t(key.size()));
        out += key.size();
        *out++ = '"';
        *out++ = ':';
        text.advance(out);
        // An id that came as a number goes back without quotes, so 42 does not turn into "42".
        // read() stores such an id as decimal digits, and each of them fits in one char.
        if (slot < 0 && (d->present & numberIdBit)) {
            char *digits = text.room(d->id.size());
            for (const QChar c : d->id)
                *digits++ = char(c.unicode());
            text.advance(digits);
        } else if (slot < 0) {
            appendUtf16String(text, reinterpret_cast<const char16_t *>(d->id.constData()), d->id.size());
        } else {
            const char *value = starts[size_t(slot)];
            appendPackedValue(text, value);
        }
    }
    text.append('}');
}

// ---------------------------------------------------------------------------------------
// Reading records from JSON text

namespace {

// One value of an object as read, before it is packed.
struct ReadValue
{
    // absent means the key did not occur in the object; null means it occurred with the value
    // null. Only the second is packed.
    enum Kind : quint8 { absent, null, falseValue, trueValue, integer, text } kind = absent;
    qint64 integerValue = 0;
    // A text: its UTF-8 bytes (in the JSON text itself, or decoded into `decoded` when
    // it held escapes) and its length in UTF-16 code units.
    const char *utf8 = nullptr;
    // Both sizes are kept so that packing can choose the shorter encoding without another pass
    // over the text.
    qsizetype utf8Size = 0;
    qsizetype utf16Size = 0;
    // Must not change once utf8 points into it.
    QByteArray decoded;
};

// The length of the valid UTF-8 sequence at p that starts with a byte of 0x80 or more,
// and the UTF-16 units it takes; 0 when it is not valid (or a noncharacter, which is
// left to the document reader's own judgement).
int utf8Sequence(const unsigned char *p, const unsigned char *end, int *units)
{
    const unsigned lead = p[0];
    int length = 0;
    char32_t point = 0;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // are continuation bytes; none of them may lead.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        point = (point << 6) | (p[i] & 0x3f);
    }
    // Refuses overlong forms (E0 80 80 would decode to 0), encoded surrogates (ED A0 80 would
    // decode to U+D800) and points beyond U+10FFFF.
    if ((length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff)))
        || (length == 4 && (point < 0x10000 || point > 0x10ffff)))
        return 0;
    // The mask test catches the last two points of every plane, such as U+FFFE, U+FFFF and
    // U+1FFFE.
    if ((point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe)
        return 0;
    *units = length == 4 ? 2 : 1;
    return length;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The string whose opening quote p is past; p ends past its closing quote. False when
// it is not one the packed form takes as read here.
bool readString(const char *&p, const char *end, ReadValue &value)
{
    // Works in two passes: the first finds the closing quote, checks the UTF-8 and counts UTF-16
    // units; the second runs only if there was an escape, and decodes.
    const char *const start = p;
    qsizetype units = 0;
    bool escaped = false;
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"')
            break;
        if (c < 0x20)
            return false;
        if (c == '\\') {
            escaped = true;
            if (end - p < 2)
                return false;
            p += *(p + 1) == 'u' ? 6 : 2;
            ++units;
            continue;
        }
        if (c < 0x80) {
            ++p;
            ++units;
            continue;
        }
        int sequenceUnits = 0;
        const int length = utf8Sequence(reinterpret_cast<const unsigned char *>(p),
                                        reinterpret_cast<const unsigned char *>(end), &sequenceUnits);
        if (length == 0)
            return false;
        p += length;
        units += sequenceUnits;
    }
    // No closing quote was found, or an escape at the very end carried p beyond it.
    if (p >= end)
        return false;
    value.kind = ReadValue::text;
    value.utf16Size = units;
    if (!escaped) {
        // Without escapes the value points into the JSON text itself and nothing is copied.
        value.utf8 = start;
        value.utf8Size = qsizetype(p - start);
        ++p;
        return true;
    }
    // Escapes: decoded into UTF-8 of its own.
    QByteArray &decoded = value.decoded;
    decoded.reserve(qsizetype(p - start));
    for (const char *q = start; q < p;) {
        if (*q != '\\') {
            const char *run = q;
            while (q < p && *q != '\\')
                ++q;
            decoded.append(run, qsizetype(q - run));
            continue;
        }
        const char kind = q[1];
        q += 2;
        switch (kind) {
        case '"':
            decoded.append('"');
            break;
        case '\\':
            decoded.append('\\');
            break;
        case '/':
            decoded.append('/');
            break;
        case 'b':
            decoded.append('\b');
            break;
        case 'f':
            decoded.append('\f');
            break;
        case 'n':
            decoded.append('\n');
            break;
        case 'r':
            decoded.append('\r');
            break;
        case 't':
            decoded.append('\t');
            break;
        case 'u': {
            if (q + 4 > p)
                return false;
            unsigned u = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexValue(q[i]);
                if (digit < 0)
                    return false;
                u = (u << 4) | unsigned(digit);
            }
            q += 4;
            // Surrogates, paired or not, and noncharacters: the document reader decides.
            if ((u >= 0xd800 && u <= 0xdfff) || (u >= 0xfdd0 && u <= 0xfdef) || u >= 0xfffe)
                return false;
            if (u < 0x80) {
                decoded.append(char(u));
            } else if (u < 0x800) {
                decoded.append(char(0xc0 | (u >> 6)));
                decoded.append(char(0x80 | (u & 0x3f)));
            } else {
                decoded.append(char(0xe0 | (u >> 12)));
                decoded.append(char(0x80 | ((u >> 6) & 0x3f)));
                decoded.append(char(0x80 | (u & 0x3f)));
            }
            break;
        }
        default:
            return false;
        }
    }
    // Set only after the last append, since an append may move the bytes.
    value.utf8 = decoded.constData();
    value.utf8Size = decoded.size();
    ++p;
    return true;
}

// A whole number that surely fits (up to 18 digits, no fraction or exponent, no "-0"
// and no leading zero), else false.
bool readInteger(const char *&p, const char *end, ReadValue &value)
{
    // The caller has checked that p is before end and on a digit or a minus sign. p moves only on
    // success.
    const char *q = p;
    const bool negative = *q == '-';
    if (negative)
        ++q;
    const char *const digits = q;
    while (q < end && *q >= '0' && *q <= '9')
        ++q;
    const qsizetype count = qsizetype(q - digits);
    // Eighteen digits stay below the qint64 limit of about 9.22e18, so the sum below cannot
    // overflow. "007" and "-0" are refused here, "1.5" and "1e3" further down.
    if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative)))
        return false;
    qint64 number = 0;
    for (const char *digit = digits; digit < q; ++digit)
        number = number * 10 + (*digit - '0');
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E'))
        return false;
    value.kind = ReadValue::integer;
    value.integerValue = negative ? -number : number;
    p = q;
    return true;
}

// Does not look at what follows the word. In "truex" the word matches, and read() then fails
// because neither a comma nor "}" comes next.
bool readWord(const char *&p, const char *end, QLatin1String word)
{
    if (end - p < word.size() || std::memcmp(p, word.data(), size_t(word.size())) != 0)
        return false;
    p += word.size();
    return true;
}

// UTF-8 (valid) as UTF-16 code units, written unaligned at out; answers the end.
char *appendUtf16Of(char *out, const char *utf8, qsizetype size)
{
    // Reads continuation bytes without bounds checks, relying on the text having passed
    // utf8Sequence() or been built by readString().
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    const auto *const end = p + size;
    const auto put = [&out](char16_t unit) {
        std::memcpy(out, &unit, sizeof unit);
        out += sizeof unit;
    };
    while (p < end) {
        const unsigned lead = *p;
        if (lead < 0x80) {
            put(char16_t(lead));
            ++p;
        } else if (lead < 0xe0) {
            put(char16_t(((lead & 0x1f) << 6) | (p[1] & 0x3f)));
            p += 2;
        } else if (lead < 0xf0) {
            put(char16_t(((lead & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f)));
            p += 3;
        } else {
            const char32_t point = ((lead & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
            put(QChar::highSurrogate(point));
            put(QChar::lowSurrogate(point));
            p += 4;
        }
    }
    return out;
}

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC
// 02. The do loop makes a length of 0 still take one byte.
char *appendLengthAt(char *out, quint64 length)
{
    do {
        quint8 byte = length & 0x7f;
        length >>= 7;
        if (length)
            byte |= 0x80;
        *out++ = char(byte);
    } while (length);
    return out;
}

} // namespace

// Reads one object directly into packed form. from must be on its "{" and moves past the "}" only
// on success. nullopt means that the object is not of the narrow form: known keys without repeats,
// and values that are strings, whole numbers, true, false or null.
std::optional<ChatMessageRecord> ChatMessageJson::read(const char *&from, const char *end)
{
    const char *p = from + 1; // past "{"
    const auto skipSpace = [&p, end] {
        while (p < end && isJsonSpace(*p))
            ++p;
    };
    // Values are gathered by slot first because the text may list its keys in any order, while
    // packing needs slot order.
    std::array<ReadValue, slotCount> values;
    ReadValue id;
    quint32 seen = 0;
    skipSpace();
    if (p < end && *p == '}') {
        from = p + 1;
        return ChatMessageRecord();
    }
    for (;;) {
        // A key: plain ASCII, no escapes.
        if (p >= end || *p != '"')
            return std::nullopt;
        const char *const key = ++p;
        while (p < end
               && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'))
            ++p;
        if (p >= end || *p != '"')
            return std::nullopt;
        const QLatin1String name(key, qsizetype(p - key));
        ++p;
        const bool isId = name == idKey;
        const int slot = isId ? -1 : slotOf(name);
        if (!isId && slot < 0)
            return std::nullopt;
        const quint32 bit = isId ? textIdBit : 1u << slot;
        // A repeated key is refused, which leaves the choice between its values to the document
        // reader. For the id, textIdBit serves as the mark here whatever its kind.
        if (seen & bit)
            return std::nullopt;
        seen |= bit;
        ReadValue &value = isId ? id : values[size_t(slot)];
        skipSpace();
        if (p >= end || *p != ':')
            return std::nullopt;
        ++p;
        skipSpace();
        if (p >= end)
            return std::nullopt;
        bool read = false;
        switch (*p) {
        case '"':
            ++p;
            read = readString(p, end, value);
            break;
        case 't':
            read = readWord(p, end, QLatin1String("true"));
            // Set even if the word did not match; that does no harm, as the check of read below
            // then refuses the object.
            value.kind = ReadValue::trueValue;
            break;
        case 'f':
            read = readWord(p, end, QLatin1String("false"));
            value.kind = ReadValue::falseValue;
            break;
        case 'n':
            read = readWord(p, end, QLatin1String("null"));
            value.kind = ReadValue::null;
            break;
        default:
            // Arrays and nested objects end up here and give false, so the whole object goes to
            // the document reader.
            read = (*p == '-' || (*p >= '0' && *p <= '9')) && readInteger(p, end, value);
        }
        // Only a text id or a whole number's is kept apart; any other id is one of the
        // other keys.
        if (!read
            || (isId && value.kind != ReadValue::text
                && (value.kind != ReadValue::integer || value.integerValue > largestNumberId
                    || value.integerValue < -largestNumberId)))
            return std::nullopt;
        skipSpace();
        if (p < end && *p == ',') {
            ++p;
            // The next round demands a quote, so a comma right before "}" is refused.
            skipSpace();
            continue;
        }
        if (p < end && *p == '}') {
            ++p;
            break;
        }
        return std::nullopt;
    }

    // Packed in slot order, each text in UTF-8 or UTF-16, whichever is shorter.
    qsizetype size = 0;
    // An upper bound, so that the writing below needs no checks: an integer takes a tag and 8
    // bytes, a text a tag, at most 10 length bytes and its shorter encoding. "hello" reserves 16
    // bytes and uses 7.
    for (const ReadValue &value : values) {
        if (value.kind == ReadValue::integer)
            size += 9;
        else if (value.kind == ReadValue::text)
            size += 11 + std::min(value.utf8Size, 2 * value.utf16Size);
        else if (value.kind != ReadValue::absent)
            size += 1;
    }
    QVarLengthArray<char, 1024> packed(size);
    char *out = packed.data();
    quint32 present = 0;
    for (int slot = 0; slot < slotCount; ++slot) {
        const ReadValue &value = values[size_t(slot)];
        switch (value.kind) {
        case ReadValue::absent:
            // Continues the slot loop, not just the switch, so the present bit below is not set
            // for a slot without a value.
            continue;
        case ReadValue::null:
            *out++ = char(tagNull);
            break;
        case ReadValue::falseValue:
            *out++ = char(tagFalse);
            break;
        case ReadValue::trueValue:
            *out++ = char(tagTrue);
            break;
        case ReadValue::integer:
            *out++ = char(tagInteger);
            std::memcpy(out, &value.integerValue, sizeof value.integerValue);
            out += sizeof value.integerValue;
            break;
        case ReadValue::text:
            // A tie goes to UTF-8. "hello" takes 5 bytes against 10 and stays UTF-8; three Chinese
            // characters usually take 9 against 6 and are packed as UTF-16.
            if (value.utf8Size <= 2 * value.utf16Size) {
                *out++ = char(tagUtf8);
                out = appendLengthAt(out, quint64(value.utf8Size));
                std::memcpy(out, value.utf8, size_t(value.utf8Size));
                out += value.utf8Size;
            } else {
                *out++ = char(tagUtf16);
                out = appendLengthAt(out, quint64(value.utf16Size));
                out = appendUtf16Of(out, value.utf8, value.utf8Size);
            }
            break;
        }
        present |= 1u << slot;
    }
    // Passes the length really written, not the larger size reserved.
    ChatMessageRecord::Data *data = ChatMessageRecord::Data::create(packed.constData(), qsizetype(out - packed.data()));
    data->present = present;
    if (id.kind == ReadValue::text) {
        // The bit chosen here decides whether write() puts the id in quotes. Without an "id" key
        // neither bit is set.
        data->present |= textIdBit;
        data->id = QString::fromUtf8(id.utf8, id.utf8Size);
    } else if (id.kind == ReadValue::integer) {
        data->present |= numberIdBit;
        data->id = QString::number(id.integerValue);
    }
    from = p;
    return ChatMessageRecord(data);
}

QByteArray ChatMessageRecord::toJsonText() const
{
    JsonText text(256);
    ChatMessageJson::write(text, *this);
    return text.take();
}

// expectedBytes only sizes the first buffer and does not change the result. Without it 256 bytes a
// message are assumed, so ten messages start at 2562. An empty list gives "[]".
QByteArray chatMessagesToJsonText(const ChatMessageList &messages, qsizetype expectedBytes)
{
    JsonText text(expectedBytes > 0 ? expectedBytes : messages.size() * 256 + 2);
    text.append('[');
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (i > 0)
            text.append(',');
        ChatMessageJson::write(text, messages.at(i));
    }
    text.append(']');
    return text.take();
}

/*
 * Scans header bytes so HttpClient can refuse a request before sending it.
 */
#include "net/HeaderText.h"

#include <algorithm>

namespace HeaderText {

bool isHeaderText(QByteArrayView text)
{
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail without the cast.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

bool areSafe(const HttpHeaders &headers)
{
    // An empty list or value passes.
    return std::all_of(headers.begin(), headers.end(), [](const auto &header) {
        return !header.first.isEmpty() && isHeaderText(header.first) && isHeaderText(header.second);
    });
}

} // namespace HeaderText

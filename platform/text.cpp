/*
 * Tests UTF-8 one sequence at a time and turns bytes of uncertain encoding into text that can be
 * shown. Utf8Length is the shared test: ConverterText uses it to judge a field as a whole,
 * Printable to judge each sequence alone. No state is kept between calls.
 */
#include "platform/text.h"

namespace platform {

// The caller keeps i below s.size(), as the lead byte is read before any bounds test.
size_t Utf8Length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        // E0 80 to E0 9F would spell values below U+0800, and ED A0 onward the surrogates from
        // U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off by the end of the text is not read past it.
    if (i + len > s.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

std::string ConverterText(const char* field, size_t size) {
    size_t used = 0;
    while (used < size && field[used] != '\0') ++used;
    const std::string_view bytes(field, used);
    bool utf8 = true;
    for (size_t i = 0; i < bytes.size() && utf8;) {
        const size_t len = Utf8Length(bytes, i);
        utf8 = len > 0;
        i += len;
    }
    if (utf8) return std::string(bytes);
    std::string out;
    out.reserve(used * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Printable(std::string_view s, size_t max) {
    static const char kHex[] = "0123456789abcdef";
    const auto hex = [&](unsigned char c) { return std::string{kHex[c >> 4], kHex[c & 15]}; };
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // Tested only between characters: with max 64, a three-byte character starting at byte 63
        // is kept whole and the cut comes at 66.
        if (i >= max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00" + hex(c);
            }
            ++i;
            continue;
        }
        const size_t len = Utf8Length(s, i);
        if (len == 0) {
            // Only one byte is consumed, so a valid character right after a broken one is still
            // found.
            out += "\\x" + hex(c);
            ++i;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += "\\u00" + hex(static_cast<unsigned char>(s[i + 1])); // C1 control
            i += 2;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string EscapeControls(std::string_view text) {
    return Printable(text, std::string_view::npos);
}

} // namespace platform

// Text that comes from outside (a converter, a file, a command line), made safe to show.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Length of the UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes there are not a
// valid one (overlong forms, surrogates and code points past U+10FFFF are not).
size_t Utf8Length(std::string_view s, size_t i);

// A converter's fixed-size text field (description, serial number) as UTF-8: the bytes
// up to the first zero byte, at most `size` of them. Bytes that are valid UTF-8 as a
// whole are kept as they are; otherwise each byte is taken as Latin-1. A converter
// stores its strings as UTF-16 and D2XX hands them on as 8-bit text: Latin-1 for what
// its vendor tools write, while a device made to look like one may hand on anything.
// The text is the same wherever it is shown, and what --serial is compared with.
std::string ConverterText(const char* field, size_t size);
inline std::string ConverterText(std::string_view field) {
    return ConverterText(field.data(), field.size());
}

// The text on one line, as JSON writes strings but with nothing else quoted: \b \f \n
// \r \t, the other C0 controls, DEL and the C1 controls (U+0080 to U+009F) as \u00hh,
// bytes that are not UTF-8 as \xhh. Everything else, the backslash included, stays.
std::string EscapeControls(std::string_view text);

// The same, cut after `max` bytes of the text (at a character's end) with "..." added:
// for file names and other arguments in messages.
std::string Printable(std::string_view text, size_t max = 64);

} // namespace platform

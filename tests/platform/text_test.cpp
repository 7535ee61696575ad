// Converter texts and arguments, made safe to show.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

using platform::ConverterText;
using platform::EscapeControls;
using platform::Printable;

TEST(ConverterText, UTF8AsItIsElseLatin1UpToTheFirstZeroWithinTheField) {
    struct Case {
        std::string field;
        // Bytes the field occupies; the text may fill it and leave no room for a zero.
        size_t size;
        std::string shown;
    };
    // One bad sequence turns the whole field to Latin-1, valid pairs included: in the mixed case
    // c3 a9 comes out as the two characters c3 83 and c2 a9.
    const Case cases[] = {
        {"R62 FT-X USB", 64, "R62 FT-X USB"},
        {"Capteur \xc3\xa9t\xc3\xa9", 64, "Capteur \xc3\xa9t\xc3\xa9"}, // UTF-8
        {"Capteur \xe9t\xe9", 64, "Capteur \xc3\xa9t\xc3\xa9"},         // Latin-1
        {"\xc3\xa9t\xe9", 64, "\xc3\x83\xc2\xa9t\xc3\xa9"},             // mixed: Latin-1
        {"\xc0\x80", 64, "\xc3\x80\xc2\x80"},                           // overlong zero
        {"\xed\xa0\x80", 64, "\xc3\xad\xc2\xa0\xc2\x80"},               // surrogate
        {"\xf4\x90\x80\x80", 64, "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},   // past U+10FFFF
        {"\xe2\x82\xac", 64, "\xe2\x82\xac"},                           // euro sign
        {"LINE7BOARD000012", 16, "LINE7BOARD000012"},                   // fills the field
        {"LINE7BOARD000012", 15, "LINE7BOARD00001"},                    // ... past it
        {"A5X\0junk", 16, "A5X"},                                       // after the zero
        {"ab\xc3", 3, "ab\xc3\x83"},                                    // sequence cut off
        {"", 16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The literal with the inner zero stops at A5X when it becomes a string. Resizing pads it
        // to 16 zero bytes, and the replace puts the zero and the junk back in bytes 3 to 7.
        std::string field = c.field;
        field.resize(c.size, '\0');
        if (c.field == "A5X") field.replace(3, 5, std::string("\0junk", 5));
        EXPECT_EQ(ConverterText(field.data(), c.size), c.shown);
    }
    // A field with no zero byte is never read past its size.
    const char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(ConverterText(full, sizeof full), "abcd");
}

TEST(EscapeControls, ALineStaysOneLineAndATabAddsNoColumn) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain text, \\ stays", "plain text, \\ stays"},
        {"a\tb\nc\rd\be\ff", "a\\tb\\nc\\rd\\be\\ff"},
        {"\x1b[2J\x07", "\\u001b[2J\\u0007"},
        {std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\\u007f"},
        {"x\xc2\x85y\xc2\x9b", "x\\u0085y\\u009b"}, // C1 controls
        {"\xc2\xa0\xc3\xa9t\xc3\xa9", "\xc2\xa0\xc3\xa9t\xc3\xa9"},
        {"\xe9t\xe9", "\\xe9t\\xe9"}, // not UTF-8
        {"\nR62 in Upload mode", "\\nR62 in Upload mode"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.shown) << c.shown;
    // No cut, however long.
    EXPECT_EQ(EscapeControls(std::string(100000, 'x')), std::string(100000, 'x'));
}

// The limit is 64 bytes by default, and a text of just that length gets no dots.
TEST(Printable, CutsAfterMaxBytesAtACharacterEnd) {
    EXPECT_EQ(Printable(std::string(64, 'x')), std::string(64, 'x'));
    EXPECT_EQ(Printable(std::string(120000, 'x')), std::string(64, 'x') + "...");
    // The literal is split because \xa9def would be read as one hex escape. With a limit of 4 the
    // cut falls inside the two-byte character, which is kept whole, giving 5 bytes before the
    // dots.
    EXPECT_EQ(Printable("abc\xc3\xa9"
                        "def",
                        4),
              "abc\xc3\xa9...");
    // An escape is not split either.
    EXPECT_EQ(Printable("a\nb\nc", 2), "a\\n...");
}

// Windows: the program's arguments as the system keeps them (UTF-16), in UTF-8.
#pragma once

#include <string>
#include <vector>

namespace app {

// The arguments of the command line, split as the C runtime splits them, in UTF-8.
std::vector<std::string> Utf8Arguments();

// argv for the arguments: pointers into `args`, ending in a null pointer.
std::vector<char*> ArgvOf(std::vector<std::string>& args);

// `arg` quoted for a command line, so that the C runtime of the started program splits it
// back into the same argument.
std::wstring QuotedArgument(const std::wstring& arg);

// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::string Utf8(const std::wstring& text);
std::wstring Utf16(const std::string& text);

// Makes stdout and stderr binary, so that the bytes written are the bytes sent.
void BinaryStandardStreams();

} // namespace app

/*
 * Carries program arguments between the UTF-16 of Windows and UTF-8. Incoming, Utf8Arguments
 * splits and converts the process's command line, and ArgvOf lays pointers over the result, so
 * that vector must outlive them and stay unchanged. Outgoing, QuotedArgument prepares one argument
 * for another program's command line.
 */
#include "app/win32/arguments.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

namespace app {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    // The first call only measures. The explicit length leaves the terminating null out of the
    // count.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::wstring Utf16(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::vector<std::string> Utf8Arguments() {
    std::vector<std::string> args;
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return args;
    for (int i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::vector<char*> ArgvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Backslashes count only before a quote: 2n before a quote are n, 2n+1 are n and the
// quote itself.
std::wstring QuotedArgument(const std::wstring& arg) {
    // An empty argument goes on to become "", since unquoted it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 1 * 2 + 1 = 3, then the quote.
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so trailing backslashes are doubled: a single one would escape
    // it and the argument would run on.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

void BinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

} // namespace app

// Windows: what the program writes to a pipe or a file keeps its bytes, a failed write its
// system reason, and a failed call no reason that is not one.
#include "app/win32/standard_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <windows.h>

namespace {

TEST(StandardStream, APipeGetsTheBytesAndAPipeWithoutReaderTheSystemsReason) {
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    const std::string text = "Capteur \xc3\xa9t\xc3\xa9\n"; // UTF-8, as the program writes it
    EXPECT_EQ(app::WriteText(write, text), 0u);
    char got[64] = {};
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(read, got, sizeof got, &n, nullptr));
    EXPECT_EQ(std::string(got, n), text);

    ::CloseHandle(read);
    const DWORD error = app::WriteText(write, text);
    EXPECT_NE(error, 0u);
    const std::string reason = app::SystemReason(error);
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.back(), '.') << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    ::CloseHandle(write);
    EXPECT_EQ(app::WriteText(INVALID_HANDLE_VALUE, text), DWORD(ERROR_INVALID_HANDLE));
}

TEST(StandardStream, AFailedCallNamesTheCallAndOnlyARealReason) {
    EXPECT_EQ(app::FailedCall("CreateWindowExW (the main window)", 0),
              "CreateWindowExW (the main window) failed");
    const std::string denied = app::FailedCall("RegisterClassExW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(denied.rfind("RegisterClassExW failed: ", 0), 0u) << denied;
    EXPECT_GT(denied.size(), std::string("RegisterClassExW failed: ").size());
}

} // namespace

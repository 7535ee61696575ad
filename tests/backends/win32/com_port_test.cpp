// The COM port the vendor's library gives an open converter, for the hand-off to the
// upload tool: asked of the stand-in ftd2xx.dll beside this program (COM7), and of the one
// without the call, as an older or a Linux library would be.
#include "d2xx/vendor_backend.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

std::string BesideTheProgram(const char* name) {
    wchar_t path[MAX_PATH];
    const ::DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::u8string text =
        (std::filesystem::path(std::wstring(path, n)).parent_path() / name).u8string();
    return std::string(text.begin(), text.end());
}

TEST(VendorComPort, TheLibrarysNumberWhileOpen) {
    d2xx::VendorBackend vendor(BesideTheProgram("ftd2xx.dll"));
    d2xx::FT_HANDLE handle = nullptr;
    ASSERT_EQ(vendor.Open(0, &handle), d2xx::FT_OK);
    int32_t port = -1;
    EXPECT_EQ(vendor.GetComPortNumber(handle, &port), d2xx::FT_OK);
    EXPECT_EQ(port, 7);
    ASSERT_EQ(vendor.Close(handle), d2xx::FT_OK);
    port = -1;
    EXPECT_NE(vendor.GetComPortNumber(handle, &port), d2xx::FT_OK);
    EXPECT_EQ(port, -1);
}

TEST(VendorComPort, NotSupportedWithoutTheCall) {
    d2xx::VendorBackend vendor(BesideTheProgram("no-events/ftd2xx.dll"));
    d2xx::FT_HANDLE handle = nullptr;
    ASSERT_EQ(vendor.Open(0, &handle), d2xx::FT_OK);
    int32_t port = -1;
    EXPECT_EQ(vendor.GetComPortNumber(handle, &port), d2xx::FT_NOT_SUPPORTED);
    EXPECT_EQ(vendor.Close(handle), d2xx::FT_OK);
}

} // namespace

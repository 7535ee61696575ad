// Tests over the libftdi backend and the libusb stand-in, on the real clock: the
// chips' latency timers and the backend's reader threads run in real time. The
// backend looks for programs using a converter in the stand-in's own sysfs and /proc
// views, in a fresh directory for each test.
#pragma once

#include "d2xx/libftdi_backend.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "tests/backends/usbstub/usbstub.h"
#include "tests/support/board_wire.h"
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ftdi_test {

// Polls the queue until it holds at least n bytes, the call fails, or 3 s have
// passed (a bound for a broken build, never reached when things work). Returns the
// last count.
inline d2xx::DWORD WaitQueue(d2xx::Backend& b, d2xx::FT_HANDLE h, d2xx::DWORD n,
                             d2xx::FT_STATUS* status = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    d2xx::DWORD q = 0;
    d2xx::FT_STATUS st;
    while ((st = b.GetQueueStatus(h, &q)) == d2xx::FT_OK && q < n &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (status) *status = st;
    return q;
}

// Polls until the handle reports the device gone (bounded as above).
inline d2xx::FT_STATUS WaitGone(d2xx::Backend& b, d2xx::FT_HANDLE h) {
    d2xx::FT_STATUS st = d2xx::FT_OK;
    WaitQueue(b, h, ~d2xx::DWORD(0), &st);
    return st;
}

class FtdiFixture : public ::testing::Test {
  protected:
    FtdiFixture()
        : hooks_(platform::UiHooks{
              [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); },
              [this](const std::string& text) { messages.push_back(text); },
              [this](const std::string& text) { errors.push_back(text); },
              [] { return '.'; },
              {},
              {},
          }) {
        std::string dir = (std::filesystem::temp_directory_path() / "r62-ftdi-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("no temporary directory");
        root = dir;
        usbstub::Reset();
        usbstub::SetFileRoot(root);
        ResetLinkState();
    }
    ~FtdiFixture() override {
        d2xx::SetBackend(nullptr);
        backend.reset();
        usbstub::Reset();
        usbstub::SetFileRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        ResetLinkState();
    }

    // Options that look at the stand-in's views instead of the system's.
    d2xx::LibftdiBackend::Options Options() const {
        d2xx::LibftdiBackend::Options o;
        o.paths.proc = root + "/proc";
        o.paths.sys = root + "/sys";
        o.paths.lock = root + "/run/lock";
        return o;
    }

    std::shared_ptr<d2xx::LibftdiBackend> UseLibftdi() { return UseLibftdi(Options()); }
    std::shared_ptr<d2xx::LibftdiBackend> UseLibftdi(d2xx::LibftdiBackend::Options o) {
        backend = std::make_shared<d2xx::LibftdiBackend>(o);
        d2xx::SetBackend(backend);
        return backend;
    }

    std::string root;

    std::shared_ptr<d2xx::LibftdiBackend> backend;
    ScopedTraceRecorder trace;
    std::vector<std::string> messages;
    std::vector<std::string> errors;

  private:
    platform::ScopedUiHooks hooks_;
};

// A board driver. Open_Device and Close_Device free the suspended acquisition thread
// objects they let go of; the last one is freed at the end of the test.
class DriverFixture : public FtdiFixture {
  protected:
    ~DriverFixture() override {
        if (LinkOpen) Close_Link();
        delete AcqThread.exchange(nullptr);
    }

    int32_t OpenDevice(int32_t index) { return drv.Open_Device(index); }

    TVAZEZ8 drv;
};

} // namespace ftdi_test

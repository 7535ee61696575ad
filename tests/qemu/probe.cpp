// Guest side of the emulated-converter harness (scripts/usb-e2e.sh): runs the board
// driver over a real converter library against the board that the host serves behind
// QEMU's emulated FTDI converter, and says what it saw.
//
//   r62_usb_probe sequence BACKEND CONTROL_TTY   the driver-level sequence, compared with
//                                                the same sequence on a simulated converter
//   r62_usb_probe unplug BACKEND CONTROL_TTY     the converter pulled out mid-command
//   r62_usb_probe roundtrip BACKEND COUNT        Read_Value round trips, in milliseconds
//   r62_usb_probe claim TTY                      when the libftdi backend takes the converter
//                                                from the kernel driver (TTY: its serial port)
//                                                and when it leaves it alone
//   r62_usb_probe hold TTY                       a terminal program: keeps TTY open until its
//                                                input ends; "check" on its input sends a
//                                                value request through TTY and prints the answer
//   r62_usb_probe diff                           D2XX calls through the vendor library and
//                                                through the libftdi backend, side by side
//   r62_usb_probe ask CONTROL_TTY REQUEST        one request to the host (board_host.cpp);
//                                                prints its answer
//
// BACKEND is libftdi or vendor (the vendor library found as libftd2xx.so). Each check
// ends with a line "RESULT <name> PASS|FAIL <why>".
#include "d2xx/libftdi_backend.h"
#include "d2xx/vendor_backend.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/wait.h"
#include "sim/board.h"
#include "sim/sim_backend.h"
#include "trace/trace.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace d2xx;
using sim::SimBackend;

namespace {

using Steady = std::chrono::steady_clock;

std::string Hex(const uint8_t* data, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", data[i]);
        out += b;
    }
    return out;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// ---- The host's request line over the guest's second serial port ----

class Control {
  public:
    explicit Control(const std::string& tty) {
        fd_ = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSANOW, &t);
        ::tcflush(fd_, TCIOFLUSH);
    }
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    // One request, one answer line; empty when the host does not answer.
    std::string Ask(const std::string& request) {
        if (fd_ < 0) return {};
        std::string line = request + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        std::string answer;
        char c;
        while (::read(fd_, &c, 1) == 1) {
            if (c == '\n') return answer;
            if (c != '\r') answer += c;
        }
        return answer;
    }

  private:
    int fd_ = -1;
};

// ---- What the kernel has bound to the converter ----

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// "ftdi_sio, /dev/ttyUSB0 present", "usbfs, no /dev/ttyUSB*", "none, ...".
std::string KernelBinding() {
    std::string driver = "no converter";
    if (DIR* d = ::opendir("/sys/bus/usb/devices")) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() < 4 || name.substr(name.size() - 4) != ":1.0") continue;
            std::string dev = "/sys/bus/usb/devices/" + name.substr(0, name.find(':'));
            if (ReadLine(dev + "/idVendor") != "0403") continue;
            char link[256];
            ssize_t n = ::readlink(("/sys/bus/usb/devices/" + name + "/driver").c_str(), link,
                                   sizeof link - 1);
            if (n <= 0) {
                driver = "no driver";
            } else {
                link[n] = 0;
                driver = std::strrchr(link, '/') ? std::strrchr(link, '/') + 1 : link;
            }
        }
        ::closedir(d);
    }
    std::string ttys;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, "ttyUSB", 6) == 0)
                ttys += std::string(" /dev/") + e->d_name;
        ::closedir(d);
    }
    return driver + "," + (ttys.empty() ? " no /dev/ttyUSB*" : ttys);
}

bool TtyPresent(const std::string& binding) {
    return binding.find(" no /dev/ttyUSB") == std::string::npos;
}

// ---- Backends ----

std::shared_ptr<Backend> MakeBackend(const std::string& name) {
    if (name == "libftdi") return std::make_shared<LibftdiBackend>();
    if (name == "vendor") return std::make_shared<VendorBackend>();
    throw std::runtime_error("unknown backend " + name);
}

// Forwards to another backend and writes down every call and its outcome.
class RecordingBackend : public Backend {
  public:
    explicit RecordingBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}
    std::string Name() const override { return inner_->Name(); }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(calls_);
    }

    FT_STATUS ListDevices(void* a, void* b, DWORD flags) override {
        FT_STATUS st = inner_->ListDevices(a, b, flags);
        if (flags & FT_LIST_NUMBER_ONLY)
            Add(Format("FT_ListDevices st=%u n=%u", st, a ? *static_cast<DWORD*>(a) : 0));
        else
            Add(Format("FT_ListDevices st=%u", st));
        return st;
    }
    FT_STATUS Open(int index, FT_HANDLE* h) override {
        FT_STATUS st = inner_->Open(index, h);
        Add(Format("FT_Open(%d) st=%u", index, st));
        return st;
    }
    FT_STATUS Close(FT_HANDLE h) override { return Status("FT_Close", inner_->Close(h)); }
    FT_STATUS Read(FT_HANDLE h, void* buf, DWORD n, DWORD* got) override {
        FT_STATUS st = inner_->Read(h, buf, n, got);
        Add(Format("FT_Read(%u) st=%u got=%u", n, st, got ? *got : 0));
        return st;
    }
    FT_STATUS Write(FT_HANDLE h, const void* buf, DWORD n, DWORD* put) override {
        FT_STATUS st = inner_->Write(h, buf, n, put);
        Add(Format("FT_Write(%u) st=%u put=%u", n, st, put ? *put : 0));
        return st;
    }
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) override {
        return Status(Format("FT_SetBaudRate(%u)", baud), inner_->SetBaudRate(h, baud));
    }
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity) override {
        return Status(Format("FT_SetDataCharacteristics(%u,%u,%u)", bits, stop, parity),
                      inner_->SetDataCharacteristics(h, bits, stop, parity));
    }
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) override {
        return Status(Format("FT_SetFlowControl(%04x)", flow),
                      inner_->SetFlowControl(h, flow, xon, xoff));
    }
    FT_STATUS Purge(FT_HANDLE h, ULONG mask) override {
        return Status(Format("FT_Purge(%u)", mask), inner_->Purge(h, mask));
    }
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) override {
        FT_STATUS st = inner_->GetQueueStatus(h, n);
        Add(Format("FT_GetQueueStatus st=%u n=%u", st, n ? *n : 0));
        return st;
    }
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial,
                            char* description, void* dummy) override {
        FT_STATUS st = inner_->GetDeviceInfo(h, type, id, serial, description, dummy);
        if (st == FT_OK)
            Add(Format("FT_GetDeviceInfo st=0 type=%u id=%08x sn='%.16s' desc='%.64s'",
                       type ? *type : 0, id ? *id : 0, serial ? serial : "",
                       description ? description : ""));
        else
            Add(Format("FT_GetDeviceInfo st=%u", st));
        return st;
    }
    FT_STATUS GetDriverVersion(FT_HANDLE h, DWORD* v) override {
        FT_STATUS st = inner_->GetDriverVersion(h, v);
        Add(Format("FT_GetDriverVersion st=%u", st));
        return st;
    }

  private:
    FT_STATUS Status(const std::string& call, FT_STATUS st) {
        Add(call + Format(" st=%u", st));
        return st;
    }
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Queue polls repeat while a reply comes: one line per distinct outcome.
        if (!calls_.empty() && calls_.back() == line && line.rfind("FT_GetQueueStatus", 0) == 0)
            return;
        calls_.push_back(std::move(line));
    }
    std::shared_ptr<Backend> inner_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// ---- What the converter was asked to do, from the kernel's usbmon ----

// One vendor control request as usbmon shows its setup.
struct Request {
    std::string type; // "40" to the device, "c0" from it
    unsigned request = 0;
    unsigned value = 0;
    unsigned index = 0;
};

// The request as it goes on the bus: "req 00 val 0001"; the index is shown where it is
// neither 0 nor 1 (the converter's one port), and always for a baud rate, whose divisor
// has a bit there.
std::string Raw(const Request& r) {
    std::string s = Format("req %02x val %04x", r.request, r.value);
    if (r.request == 0x03 || (r.index != 0 && r.index != 1)) s += Format("/%04x", r.index);
    return s;
}

// The baud rate an FT232BM runs at for a SET_BAUD_RATE request (FTDI AN232B-05,
// "Configuring FT232R, FT2232 and FT232BM Baud Rates"): the divisor of its 3 MHz clock
// is a 14-bit integer in bits 0-13 of the value plus a fraction in eighths, coded in
// bits 14-15 of the value and bit 0 of the index (0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8).
// The values 0 and 1 are 3 MBd and 2 MBd.
unsigned BmBaud(unsigned value, unsigned index) {
    static const unsigned kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const unsigned whole = value & 0x3FFF;
    const unsigned code = (value >> 14 & 3) | (index & 1) << 2;
    unsigned eighths = whole * 8 + kEighths[code];
    if (eighths == 0) eighths = 8;                             // divisor 1: 3 MBd
    if (eighths == 8 && code == 0 && whole == 1) eighths = 12; // value 1: divisor 1.5, 2 MBd
    return (24000000u + eighths / 2) / eighths;
}

// What a request asks of the chip, in words: "purge-rx", "baud 115385", "data 8N1",
// "flow none", "latency 1ms", ... (FTDI's request codes: 0 reset, 1 modem control,
// 2 flow control, 3 baud rate, 4 data characteristics, 5 modem status, 9 and 10 set
// and get the latency timer).
std::string Meaning(const Request& r) {
    if (r.type == "c0" && r.request == 0x05) return "modem-status?";
    if (r.type == "c0" && r.request == 0x0A) return "latency?";
    if (r.type != "40") return Raw(r);
    switch (r.request) {
    case 0x00:
        if (r.value <= 2)
            return std::array<const char*, 3>{"reset", "purge-rx", "purge-tx"}[r.value];
        break;
    case 0x01:
        return Format("modem %04x", r.value);
    case 0x02: {
        const unsigned flow = r.index >> 8;
        if (flow == 0) return "flow none";
        std::string s = "flow";
        if (flow & 1) s += " rts-cts";
        if (flow & 2) s += " dtr-dsr";
        if (flow & 4) s += Format(" xon-xoff %02x/%02x", r.value & 0xFF, r.value >> 8);
        if (flow & ~7u) s += Format(" %02x", flow);
        return s;
    }
    case 0x03:
        return Format("baud %u", BmBaud(r.value, r.index));
    case 0x04: {
        const unsigned parity = r.value >> 8 & 7, stop = r.value >> 11 & 3;
        const char* parities = "NOEMS???";
        const char* stops[4] = {"1", "1.5", "2", "?"};
        return Format("data %u%c%s%s", r.value & 0xFF, parities[parity], stops[stop],
                      r.value & 0x4000 ? " break" : "");
    }
    case 0x09:
        return Format("latency %ums", r.value & 0xFF);
    }
    return Raw(r);
}

// Vendor requests seen on the bus (usbmon), for what a purge or line setting sends.
class UsbMonitor {
  public:
    UsbMonitor() { fd_ = ::open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_NONBLOCK); }
    ~UsbMonitor() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    // Vendor control requests submitted since the last call.
    std::vector<Request> TakeRequests() {
        std::vector<Request> out;
        if (fd_ < 0) return out;
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending_.find('\n')) != std::string::npos) {
            std::istringstream line(pending_.substr(0, eol));
            pending_.erase(0, eol + 1);
            std::string tag, time, event, address, s, type, request, value, index;
            line >> tag >> time >> event >> address >> s >> type >> request >> value >> index;
            if (event != "S" || address.rfind("C", 0) != 0 || s != "s") continue;
            if (type != "40" && type != "c0") continue;
            Request r;
            r.type = type;
            r.request = static_cast<unsigned>(std::strtoul(request.c_str(), nullptr, 16));
            r.value = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 16));
            r.index = static_cast<unsigned>(std::strtoul(index.c_str(), nullptr, 16));
            out.push_back(r);
        }
        return out;
    }
    // The same as they go on the bus: "req 00 val 0001 req 03 val 001a/0000".
    std::string Take() {
        std::string out;
        for (const Request& r : TakeRequests()) out += (out.empty() ? "" : " ") + Raw(r);
        return out;
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

class Hooks {
  public:
    Hooks()
        : hooks_(platform::UiHooks{
              [] {},
              [](const std::string& text) { std::printf("  message: %s\n", text.c_str()); },
              [this](const std::string& text) {
                  std::printf("  error box: %s\n", text.c_str());
                  std::lock_guard<std::mutex> lock(mutex_);
                  boxes_.push_back(text);
              },
              [] { return '.'; },
              {},
              {},
          }) {
        previous_ = SetTraceSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~Hooks() { SetTraceSink(previous_); }
    bool Traced(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // The error boxes shown since the last call.
    std::vector<std::string> TakeBoxes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(boxes_);
    }

  private:
    platform::ScopedUiHooks hooks_;
    TraceSink previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> boxes_;
};

// ---- The driver-level sequence ----

struct Step {
    std::string name;
    std::string result;
    std::vector<std::string> calls;    // D2XX calls it made
    std::vector<std::string> boxes;    // error boxes it showed
    std::vector<std::string> requests; // what the converter was asked, in words
};

// FNV-1a of a block, to show a long one in a few digits.
uint32_t Digest(const uint8_t* data, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// Opens index 0, applies both line presets and runs the commands; `observe` is called
// after the open, after the first I/O and after the close, with a step name. `mon`, when
// given, says what each step asked of the converter.
std::vector<Step> RunSequence(RecordingBackend& rec, Hooks& hooks, UsbMonitor* mon,
                              const std::function<void(const std::string&)>& observe) {
    std::vector<Step> steps;
    if (mon) mon->TakeRequests();
    hooks.TakeBoxes();
    auto step = [&](const std::string& name, const std::string& result) {
        Step s{name, result, rec.Take(), hooks.TakeBoxes(), {}};
        if (mon)
            for (const Request& r : mon->TakeRequests()) s.requests.push_back(Meaning(r));
        steps.push_back(std::move(s));
    };
    ResetLinkState();
    TVAZEZ8 drv;
    step("GetFTDeviceCount", Format("%u / count %u", GetFTDeviceCount(), DeviceCount.load()));
    step("Open_Link(0)", Format("%u", Open_Link(0)));
    observe("after open");
    // The board as Open_Device leaves it, without its identification.
    drv.BoardType = 88;
    drv.Opened = true;
    step("Set_Line(1)", Format("%d", drv.Set_Line(1)));
    step("Set_Line(0)", Format("%d", drv.Set_Line(0)));
    observe("after the line presets");
    uint8_t block[8] = {};
    int32_t r = drv.Read_Eeprom(8, 8, block);
    step("Read_Eeprom(8, 8)", Format("%d ", r) + Hex(block, sizeof block));
    // A reply of several USB packets: each begins with the chip's two status bytes.
    uint8_t eeprom[200] = {};
    r = drv.Read_Eeprom(0, sizeof eeprom, eeprom);
    step("Read_Eeprom(0, 200)", Format("%d digest %08x", r, Digest(eeprom, sizeof eeprom)));
    step("Read_Value(3)", Format("%d", drv.Read_Value(3)));
    step("Write_Value(0, 0x1234)", Format("%d", drv.Write_Value(0, 0x1234)));
    drv.BoardType = 15;
    step("Stop_Measure (generic)", Format("%d", drv.Stop_Measure()));
    drv.BoardType = 88;
    step("Stop_Measure (type 88)", Format("%d", drv.Stop_Measure()));
    observe("during I/O");
    step("Enter_Upload_Mode", Format("%d", drv.Enter_Upload_Mode()));
    uint32_t type = 0, id = 0;
    char serial[16] = {}, description[64] = {};
    FT_STATUS st = Get_Link_Device_Info(type, id, serial, description);
    step("Get_Link_Device_Info", Format("%u type %08X id %08X", st, type, id));
    step("Close_Device", Format("%d", drv.Close_Device()));
    observe("after close");
    AcqThread = nullptr;
    return steps;
}

// The same sequence on a simulated FT232BM with the same board; gives the bytes sent.
std::vector<Step> RunOnSimulator(Hooks& hooks, std::vector<uint8_t>* wire) {
    auto sim = std::make_shared<SimBackend>();
    auto c = sim->Add();
    c->type = FT_DEVICE_BM;
    c->id = 0x04036001;
    c->SetDescription("QEMU USB SERIAL");
    c->peer = sim::MakeR62Board();
    auto rec = std::make_shared<RecordingBackend>(sim);
    SetBackend(rec);
    auto steps = RunSequence(*rec, hooks, nullptr, [](const std::string&) {});
    SetBackend(nullptr);
    *wire = c->written;
    return steps;
}

// What each step must ask of the converter, in the words of Meaning(), each followed by
// ";", as a regular expression. Written from FTDI's documents for the FT232BM that QEMU
// models and the D2XX calls the link layer makes for each step:
//   - FT_SetBaudRate: 115,200 Bd is 3 MHz / 26.04; the nearest divisor the chip has is
//     26 (value 0x001A), 115,385 Bd. 2,000,000 Bd is the divisor 1.5: value 1, or 0x4001
//     (1 and 1/2) as the vendor's library sends it. libftdi opens the converter at
//     9,600 Bd: 312.5, value 0x4138 (AN232B-05).
//   - FT_SetDataCharacteristics(8, 0, 0 or 2): value 0x0008 or 0x0208 (8N1, 8E1).
//   - FT_SetFlowControl(FT_FLOW_NONE): the flow bits in the index's high byte, all 0.
//   - FT_Purge: the reset request, 1 for the receive buffer (FT_PURGE_RX), 2 for the
//     transmit buffer (FT_PURGE_TX); 0 resets the chip. The vendor's library sends an
//     RX purge six times.
//   - the latency timer (AN232B-04): 1 ms, set by the libftdi backend when it takes the
//     converter, where the chip's default is 16 ms; ftdi_sio, binding again after the
//     close, reads it and writes it back.
//   - Set_Line: baud rate, data characteristics, flow control, RX purge; Flush_Input
//     (each EEPROM read, the upload request, the stops' drains): RX then TX purge;
//     Read_Value: TX purge.
// Placeholders: {claim} the libftdi backend taking the converter at its first use (chip
// reset, libftdi's 9,600 Bd, latency timer); {open} the vendor library's open (reset,
// purges, reading the modem status and latency timer) and our latency timer of 1 ms
// (FT_SetLatencyTimer); {rx} one RX purge; {rebind}
// ftdi_sio binding again after the close.
struct Expected {
    const char* step;
    const char* requests;
};
const Expected kExpectedRequests[] = {
    {"GetFTDeviceCount", ""},
    {"Open_Link(0)", "{open}"},
    {"Set_Line(1)", "{claim}baud 115385;data 8E1;flow none;{rx}"},
    {"Set_Line(0)", "baud 2000000;data 8N1;flow none;{rx}"},
    {"Read_Eeprom(8, 8)", "{rx}purge-tx;"},
    {"Read_Eeprom(0, 200)", "{rx}purge-tx;"},
    {"Read_Value(3)", "purge-tx;"},
    {"Write_Value(0, 0x1234)", ""},
    {"Stop_Measure (generic)", "({rx}purge-tx;)*"},
    {"Stop_Measure (type 88)", "({rx}purge-tx;)*"},
    {"Enter_Upload_Mode", "{rx}purge-tx;"},
    {"Get_Link_Device_Info", ""},
    {"Close_Device", "({rx}purge-tx;)*{rebind}"},
};

std::string ExpectedPattern(const std::string& backend, std::string pattern) {
    const bool ours = backend == "libftdi";
    const std::map<std::string, std::string> parts = {
        {"{claim}", ours ? "reset;baud 9600;latency 1ms;" : ""},
        {"{open}",
         ours ? "" : "reset;(purge-rx;){6}purge-tx;modem-status\\?;latency\\?;latency 1ms;"},
        {"{rx}", ours ? "purge-rx;" : "(purge-rx;){6}"},
        {"{rebind}", ours ? "(latency\\?;latency 1ms;)?" : ""},
    };
    for (const auto& [name, text] : parts)
        for (size_t at; (at = pattern.find(name)) != std::string::npos;)
            pattern.replace(at, name.size(), text);
    return pattern;
}

// The D2XX functions that failed in a step, with their statuses: "FT_SetBaudRate 4".
// How often a drain polls and reads depends on timing; which calls fail does not.
std::string Failures(const Step& s) {
    std::set<std::string> failed;
    for (const std::string& c : s.calls) {
        const size_t at = c.find(" st=");
        const std::string st =
            at == std::string::npos ? "?" : c.substr(at + 4, c.find(' ', at + 4) - at - 4);
        if (st != "0") failed.insert(c.substr(0, c.find_first_of("( ")) + " " + st);
    }
    std::string out;
    for (const std::string& f : failed) out += (out.empty() ? "" : ", ") + f;
    return out.empty() ? "none" : out;
}

int Sequence(const std::string& backend, const std::string& tty) {
    Hooks hooks;
    Control control(tty);
    UsbMonitor mon;
    std::vector<uint8_t> sim_wire;
    auto expected = RunOnSimulator(hooks, &sim_wire);

    auto rec = std::make_shared<RecordingBackend>(MakeBackend(backend));
    SetBackend(rec);
    bool kept_at_open = false;
    bool detached_during_io = true;
    bool back_after_close = false;
    std::string before = KernelBinding();
    std::printf("  kernel driver before open: %s\n", before.c_str());
    control.Ask("mark");
    auto got = RunSequence(*rec, hooks, &mon, [&](const std::string& when) {
        std::string b = KernelBinding();
        if (when == "after close") {
            // The kernel driver binds again as the interface is released; give it a moment.
            for (int i = 0; i < 20 && !TtyPresent(b); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                b = KernelBinding();
            }
            back_after_close = TtyPresent(b);
        } else if (when == "after open") {
            kept_at_open = TtyPresent(b);
        } else if (TtyPresent(b)) {
            detached_during_io = false;
        }
        std::printf("  kernel driver %s: %s\n", when.c_str(), b.c_str());
    });
    SetBackend(nullptr);
    std::string wire = control.Ask("wire");
    std::string real_wire =
        wire.rfind("wire ", 0) == 0 ? wire.substr(5) : "(no answer: " + wire + ")";

    std::string why;
    if (got.size() != expected.size()) why += " the sequence has other steps;";
    std::printf("  %-24s | %-28s | %s\n", "step", "simulated converter", backend.c_str());
    for (size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        std::string name = i < got.size() ? got[i].name : expected[i].name;
        std::string a = i < expected.size() ? expected[i].result : "-";
        std::string b = i < got.size() ? got[i].result : "-";
        // The device information differs by nature: the simulated one is made up.
        bool differs = a != b && name != "Get_Link_Device_Info";
        if (differs) why += " " + name + " gives " + b + ", not " + a + ";";
        std::printf("  %-24s | %-28s | %s%s\n", name.c_str(), a.c_str(), b.c_str(),
                    differs ? "   <- differs" : "");
    }
    std::string sim_hex = Hex(sim_wire.data(), sim_wire.size());
    std::printf("  bytes on the wire, simulated: %s\n", sim_hex.c_str());
    std::printf("  bytes on the wire, %s: %s\n", backend.c_str(), real_wire.c_str());
    if (real_wire != sim_hex) why += " bytes on the wire differ;";

    // Each step: its D2XX calls, their statuses and error boxes as on the simulated
    // converter, and the requests the converter received as expected.
    std::printf("  D2XX calls through %s, and the requests the converter received (usbmon):\n",
                backend.c_str());
    for (size_t i = 0; i < got.size(); ++i) {
        const Step& s = got[i];
        std::printf("    %s:", s.name.c_str());
        for (const auto& c : s.calls) std::printf(" [%s]", c.c_str());
        std::string asked;
        for (const auto& r : s.requests) asked += r + ";";
        std::printf("\n      requests: %s\n", asked.empty() ? "none" : asked.c_str());
        if (i >= expected.size()) continue;
        const Step& e = expected[i];
        if (Failures(s) != Failures(e))
            why += " " + s.name + ": failed calls " + Failures(s) + ", not " + Failures(e) + ";";
        if (s.boxes != e.boxes)
            for (const auto& box : s.boxes) why += " " + s.name + ": error box \"" + box + "\";";
        const Expected* x = nullptr;
        for (const Expected& candidate : kExpectedRequests)
            if (s.name == candidate.step) x = &candidate;
        if (!mon.Ok()) continue;
        if (!x) {
            why += " " + s.name + ": no expected requests;";
        } else if (!std::regex_match(asked, std::regex(ExpectedPattern(backend, x->requests)))) {
            why += " " + s.name + ": requests \"" + asked + "\", not \"" +
                   ExpectedPattern(backend, x->requests) + "\";";
        }
    }
    if (!mon.Ok()) why += " usbmon is not available: the requests cannot be checked;";
    if (backend == "libftdi" && !kept_at_open) why += " ftdi_sio taken at the open;";
    if (backend == "libftdi" && !detached_during_io) why += " ftdi_sio bound during I/O;";
    if (backend == "libftdi" && !back_after_close) why += " /dev/ttyUSB* not back after close;";
    std::printf("RESULT sequence-%s %s%s\n", backend.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? (backend == "libftdi"
                                   ? " results, statuses, error boxes and bytes on the wire as on "
                                     "the simulated converter; the converter's requests as "
                                     "expected; ftdi_sio kept at the open, off during I/O, "
                                     "back after the close"
                                   : " results, statuses, error boxes and bytes on the wire as on "
                                     "the simulated converter; the converter's requests as "
                                     "expected")
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

int Unplug(const std::string& backend, const std::string& tty) {
    Hooks hooks;
    Control control(tty);
    auto rec = std::make_shared<RecordingBackend>(MakeBackend(backend));
    SetBackend(rec);
    ResetLinkState();
    TVAZEZ8 drv;
    GetFTDeviceCount();
    FT_STATUS open = Open_Link(0);
    drv.BoardType = 88;
    drv.Opened = true;
    drv.Set_Line(0);
    int32_t before = drv.Read_Value(3);
    rec->Take();
    std::string armed = control.Ask("unplug");
    auto t0 = Steady::now();
    int32_t during = drv.Read_Value(3);
    auto during_calls = rec->Take();
    int32_t close = drv.Close_Device();
    auto close_calls = rec->Take();
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    bool traced = hooks.Traced("usb dev no present");
    std::printf("  open %u, Read_Value before %d, host armed: %s\n", open, before, armed.c_str());
    std::printf("  Read_Value during the unplug: %d, \"usb dev no present\" traced: %s\n", during,
                traced ? "yes" : "no");
    for (const auto& c : during_calls) std::printf("    [%s]\n", c.c_str());
    std::printf("  Close_Device: %d, Opened: %d\n", close, drv.Opened.load());
    for (const auto& c : close_calls) std::printf("    [%s]\n", c.c_str());
    std::printf("  both returned after %.0f ms\n", ms);
    // Every call on the handle of the converter that went away, for the differential
    // table (printed by the host), then the close.
    {
        auto& b = *rec;
        FT_HANDLE h = LinkHandle.load();
        uint8_t buf[8] = {0x0D, 0x04, 0xFF};
        DWORD n = 0;
        FT_DEVICE type = 0;
        DWORD id = 0, version = 0;
        char serial[16] = {}, description[64] = {};
        auto row = [&](const char* call, FT_STATUS st) {
            std::printf("UNPLUGGED %s | %s | st %u\n", backend.c_str(), call, st);
        };
        row("FT_GetQueueStatus", b.GetQueueStatus(h, &n));
        row("FT_Read(4)", b.Read(h, buf, 4, &n));
        row("FT_Write(3)", b.Write(h, buf, 3, &n));
        row("FT_SetBaudRate", b.SetBaudRate(h, 2000000));
        row("FT_SetDataCharacteristics", b.SetDataCharacteristics(h, 8, 0, 0));
        row("FT_SetFlowControl", b.SetFlowControl(h, 0, 0x11, 0x13));
        row("FT_Purge(RX+TX)", b.Purge(h, FT_PURGE_RX | FT_PURGE_TX));
        row("FT_GetDeviceInfo", b.GetDeviceInfo(h, &type, &id, serial, description, nullptr));
        row("FT_GetDriverVersion", b.GetDriverVersion(h, &version));
        row("FT_Close", b.Close(h));
    }
    LinkOpen = false;
    rec->Take();

    // The converter comes back: a new count sees it.
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        back = control.Ask("replugged") == "yes";
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("  host plugged it in again: %s\n", back ? "yes" : "no");
    SetBackend(nullptr);
    AcqThread = nullptr;
    std::string why;
    if ((during != -2 && during != -1) || !traced) why += " the command did not fail as unplugged;";
    if (close != -3) why += " Close_Device did not give -3;";
    if (!back) why += " not plugged in again;";
    std::printf("RESULT unplug-%s %s%s\n", backend.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? Format(" Read_Value %d, Close_Device -3, no hang", during).c_str()
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

int RoundTrip(const std::string& backend, int count) {
    Hooks hooks;
    SetBackend(MakeBackend(backend));
    ResetLinkState();
    TVAZEZ8 drv;
    GetFTDeviceCount();
    if (Open_Link(0) != FT_OK) {
        std::printf("RESULT roundtrip-%s FAIL open failed\n", backend.c_str());
        return 1;
    }
    drv.BoardType = 88;
    drv.Opened = true;
    drv.Set_Line(0);
    std::vector<double> ms;
    int bad = 0;
    // Each reply wait must end because the backend's reader (libftdi) or the library's
    // event (vendor) delivered the bytes: counted, not timed.
    const uint64_t run_out_before = platform::WaitsRunOut();
    for (int i = 0; i < count; ++i) {
        auto t0 = Steady::now();
        int32_t v = drv.Read_Value(3);
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        if (v != 0x011F) ++bad;
    }
    const uint64_t run_out = platform::WaitsRunOut() - run_out_before;
    Close_Link();
    SetBackend(nullptr);
    std::sort(ms.begin(), ms.end());
    std::printf("  Read_Value round trip through %s, %d reads: min %.2f ms, median %.2f ms, "
                "max %.2f ms, %d wrong; reply waits that ran out instead of being woken: %llu\n",
                backend.c_str(), count, ms.front(), ms[ms.size() / 2], ms.back(), bad,
                static_cast<unsigned long long>(run_out));
    const bool fail = bad > 0 || run_out > 0;
    std::printf("RESULT roundtrip-%s %s median %.2f ms%s\n", backend.c_str(),
                fail ? "FAIL" : "PASS", ms[ms.size() / 2],
                run_out > 0 ? Format(", %llu reply waits ran out: the reader did not wake them",
                                     static_cast<unsigned long long>(run_out))
                                  .c_str()
                            : ", every reply wait woken by its bytes");
    return fail ? 1 : 0;
}

// ---- Texts off the boundaries ----

// Runs a program with extra environment variables; gives what it wrote on stdout and
// its exit status (-1 when it did not end by itself).
std::string RunWith(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, int* status) {
    int out[2];
    if (::pipe(out) < 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(out[0]);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

// A converter's text as the tool shows it, from the bytes of its string descriptor (one
// per UTF-16 unit): what fits the D2XX buffer (`keep` bytes), as UTF-8 where those bytes
// are UTF-8, else each byte as Latin-1.
std::string Shown(const std::string& bytes, size_t keep) {
    const std::string kept = bytes.substr(0, keep);
    bool utf8 = true;
    for (size_t i = 0; i < kept.size() && utf8;) {
        const unsigned char c = static_cast<unsigned char>(kept[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > kept.size()) utf8 = false;
        for (size_t k = 1; utf8 && k < len; ++k)
            utf8 = (static_cast<unsigned char>(kept[i + k]) & 0xC0) == 0x80;
        i += len;
    }
    if (utf8) return kept;
    std::string out;
    for (const char ch : kept) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `n` characters that show where a text was cut: "P0123456789ABC..." for the tag P.
std::string Counted(char tag, size_t n) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s(1, tag);
    while (s.size() < n) s += digits[(s.size() - 1) % (sizeof digits - 1)];
    return s.substr(0, n);
}

// The tool's --list (and, for some, its --init memo) over BACKEND with the test shim
// giving the converter descriptions and serial numbers of other lengths and bytes; each
// held against what the descriptor holds.
int Texts(const std::string& backend, const std::string& tool, const std::string& shim) {
    const std::string name = "texts-" + backend;
    struct Case {
        std::string product, serial;
        bool init;
    };
    std::vector<Case> cases;
    for (size_t n : {14, 15, 16, 17, 62, 63, 64})
        cases.push_back({Counted('P', n), Counted('S', n), n == 64});
    // Latin-1 bytes (not UTF-8), then the same text's UTF-8 bytes, each 16 or more long.
    cases.push_back({"Pr\xFC"
                     "fger\xE4t \xB5-Messung",
                     "SN\xE4\xFC"
                     "00000000000001",
                     true});
    cases.push_back({"Pr\xC3\xBC"
                     "fger\xC3\xA4t \xC2\xB5-Messung",
                     "SN\xC3\xA4\xC3\xBC"
                     "0000000001",
                     true});
    std::string why;
    for (const Case& c : cases) {
        const std::vector<std::pair<std::string, std::string>> env = {
            {"LD_PRELOAD", shim}, {"R62_SHIM_PRODUCT", c.product}, {"R62_SHIM_SERIAL", c.serial}};
        // Both libraries hand the strings on as ASCII, with '?' for every character past
        // it: libftdi through libusb_get_string_descriptor_ascii, and the vendor's Linux
        // library (seen here) alike.
        auto given = [](std::string text) {
            for (char& ch : text)
                if (static_cast<unsigned char>(ch) >= 0x80) ch = '?';
            return text;
        };
        const std::string description = Shown(given(c.product), 63),
                          serial = Shown(given(c.serial), 15);
        int status = 0;
        const std::string list =
            RunWith({"timeout", "60", tool, "--backend=" + backend, "--list"}, env, &status);
        std::string shown_description, shown_serial;
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() >= 5 && f[1] == "00000009") {
                shown_description = f[3];
                shown_serial = f[4];
            }
        }
        const bool ok = status == 0 && shown_description == description && shown_serial == serial;
        std::printf(
            "  %zu/%zu bytes: --list exit %d, \"%s\" \"%s\"%s\n", c.product.size(), c.serial.size(),
            status, shown_description.c_str(), shown_serial.c_str(),
            ok ? ""
               : Format("   <- not \"%s\" \"%s\"", description.c_str(), serial.c_str()).c_str());
        if (!ok)
            why += Format(" %zu/%zu bytes: --list shows \"%s\" \"%s\";", c.product.size(),
                          c.serial.size(), shown_description.c_str(), shown_serial.c_str());
        if (!c.init) continue;
        const std::string memo =
            RunWith({"timeout", "60", tool, "--backend=" + backend, "--init"}, env, &status);
        const bool memo_ok =
            status == 0 && memo.find("\ndescription " + description + "\n") != std::string::npos &&
            memo.find("\ns/n " + serial + "\n") != std::string::npos;
        std::printf("  %zu/%zu bytes: --init exit %d, the memo %s\n", c.product.size(),
                    c.serial.size(), status, memo_ok ? "as the descriptor holds" : memo.c_str());
        if (!memo_ok)
            why += Format(" %zu/%zu bytes: the --init memo (exit %d) does not show them;",
                          c.product.size(), c.serial.size(), status);
    }
    std::printf("RESULT %s %s%s\n", name.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? Format(" %zu descriptions and serial numbers, 14 to 64 bytes, ASCII, "
                                     "Latin-1 and UTF-8, shown as the descriptors hold them",
                                     cases.size())
                                  .c_str()
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

// ---- Scan hygiene ----

// Counts the handles open at once, and the most there were.
class HandleCounting : public RecordingBackend {
  public:
    using RecordingBackend::RecordingBackend;
    FT_STATUS Open(int index, FT_HANDLE* h) override {
        FT_STATUS st = RecordingBackend::Open(index, h);
        if (st == FT_OK) {
            std::lock_guard<std::mutex> lock(mutex_);
            open_.insert(*h);
            most_ = std::max(most_, open_.size());
            indexes_.insert(index);
        }
        return st;
    }
    FT_STATUS Close(FT_HANDLE h) override {
        FT_STATUS st = RecordingBackend::Close(h);
        std::lock_guard<std::mutex> lock(mutex_);
        if (st == FT_OK) open_.erase(h);
        return st;
    }
    size_t OpenNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_.size();
    }
    size_t Most() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }
    size_t Indexes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return indexes_.size();
    }

  private:
    std::mutex mutex_;
    std::set<FT_HANDLE> open_;
    std::set<int> indexes_;
    size_t most_ = 0;
};

// The driver's scan over every converter there is (one with the board, one without):
// first with the board silent, so that the scan opens each converter whatever their
// order, then answering, and the board opened and closed. The scan has one converter
// open at a time and closes each, the board's open holds one handle, and the close
// leaves none.
int Scan(const std::string& backend, const std::string& tty) {
    const std::string name = "scan-" + backend;
    Hooks hooks;
    Control control(tty);
    std::string why;
    {
        control.Ask("board silent");
        auto rec = std::make_shared<HandleCounting>(MakeBackend(backend));
        SetBackend(rec);
        ResetLinkState();
        TVAZEZ8 drv;
        const int32_t found = drv.Find_Device(-1, -1);
        control.Ask("board normal");
        std::printf("  board silent: %u converters; the scan opened %zu of them, at most %zu at "
                    "once, found %d and left %zu open\n",
                    DeviceCount.load(), rec->Indexes(), rec->Most(), found, rec->OpenNow());
        if (DeviceCount.load() < 2) why += " fewer than two converters;";
        if (found >= 0) why += " a silent board was found;";
        if (rec->Indexes() < 2) why += " the scan did not open every converter;";
        if (rec->Most() != 1) why += Format(" %zu handles open at once in the scan;", rec->Most());
        if (rec->OpenNow() != 0)
            why += Format(" %zu handles left open by the scan;", rec->OpenNow());
        SetBackend(nullptr);
    }
    {
        auto rec = std::make_shared<HandleCounting>(MakeBackend(backend));
        SetBackend(rec);
        ResetLinkState();
        TVAZEZ8 drv;
        const int32_t found = drv.Find_Device(-1, -1);
        const size_t after_scan = rec->OpenNow();
        const int32_t opened = found >= 0 ? drv.Open_Device(found) : -1;
        const size_t while_open = rec->OpenNow();
        drv.Close_Device();
        const size_t after_close = rec->OpenNow();
        std::printf("  board answering: the scan found it at %d and left %zu open; the board's "
                    "open (%d) held %zu, its close left %zu\n",
                    found, after_scan, opened, while_open, after_close);
        if (found < 0) why += " the scan found no board;";
        if (found >= 0 && opened != 88) why += Format(" Open_Device gave %d, not 88;", opened);
        if (after_scan != 0) why += Format(" %zu handles left open by the scan;", after_scan);
        if (while_open != 1) why += Format(" %zu handles open with the board open;", while_open);
        if (after_close != 0) why += Format(" %zu handles left open after the close;", after_close);
        delete AcqThread.exchange(nullptr);
        SetBackend(nullptr);
    }
    std::printf("RESULT %s %s%s\n", name.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? " every handle opened was closed; one at a time" : why.c_str());
    return why.empty() ? 0 : 1;
}

// ---- Volume ----

// The byte at position i of the stream: a sequence that repeats at no packet, buffer or
// ring size.
uint8_t StreamByte(uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x ^ x >> 43);
}

// MIB MiB through the converter and back (the host's board in echo mode) over BACKEND,
// every byte checked. The writes take turns through sizes around the USB packets (64 and
// 512 bytes), the chips' buffers (128 to 1,024 bytes) and the backend's transfers
// (4,096 bytes); at most 256 KiB is on its way at a time, so the stream runs through
// the libftdi backend's 1 MiB ring several times.
int Volume(const std::string& backend, int mib) {
    const std::string name = "volume-" + backend;
    Hooks hooks;
    auto b = MakeBackend(backend);
    FT_HANDLE h = nullptr;
    if (b->Open(0, &h) != FT_OK) {
        std::printf("RESULT %s FAIL open failed: %s\n", name.c_str(), b->LastOpenError().c_str());
        return 1;
    }
    b->SetBaudRate(h, 2000000);
    b->SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    b->SetFlowControl(h, FT_FLOW_NONE, 0x11, 0x13);
    b->Purge(h, FT_PURGE_RX | FT_PURGE_TX);
    const uint64_t total = uint64_t(mib) << 20;
    const DWORD sizes[] = {1,   63,   64,   65,   127,  128,  129,  511,  512,
                           513, 1023, 1025, 4095, 4096, 4097, 9000, 65536};
    const uint64_t window = 256 << 10;
    std::vector<uint8_t> out(65536), in(65536);
    uint64_t written = 0, read = 0, wrong = 0, first_wrong = UINT64_MAX;
    size_t turn = 0;
    std::string why;
    const uint64_t run_out_before = platform::WaitsRunOut();
    const auto t0 = Steady::now();
    auto stalled_since = Steady::now();
    while (read < total && why.empty()) {
        bool moved = false;
        if (written < total && written - read < window) {
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>(
                {sizes[turn++ % std::size(sizes)], total - written, window - (written - read)}));
            for (DWORD i = 0; i < n; ++i) out[i] = StreamByte(written + i);
            DWORD put = 0;
            if (FT_STATUS st = b->Write(h, out.data(), n, &put); st != FT_OK)
                why = Format(" FT_Write(%u) gave %u after %llu bytes;", n, st,
                             static_cast<unsigned long long>(written));
            written += put;
            moved = put > 0;
        }
        const uint64_t seen = platform::WaitEpoch();
        DWORD queued = 0;
        if (FT_STATUS st = b->GetQueueStatus(h, &queued); st != FT_OK) {
            why += Format(" FT_GetQueueStatus gave %u;", st);
            break;
        }
        if (queued > 0) {
            DWORD got = 0;
            if (FT_STATUS st =
                    b->Read(h, in.data(), std::min<DWORD>(queued, DWORD(in.size())), &got);
                st != FT_OK) {
                why += Format(" FT_Read gave %u;", st);
                break;
            }
            for (DWORD i = 0; i < got; ++i)
                if (in[i] != StreamByte(read + i) && wrong++ == 0) first_wrong = read + i;
            read += got;
            moved = moved || got > 0;
        } else if (written >= total || written - read >= window) {
            // Nothing to write: until the echo comes, woken by it.
            b->WaitForRx(h, 0, 2000, seen);
        }
        if (moved)
            stalled_since = Steady::now();
        else if (Steady::now() - stalled_since > std::chrono::seconds(20))
            why += Format(" stalled: %llu of %llu bytes came back;",
                          static_cast<unsigned long long>(read),
                          static_cast<unsigned long long>(total));
    }
    const double s = std::chrono::duration<double>(Steady::now() - t0).count();
    const uint64_t run_out = platform::WaitsRunOut() - run_out_before;
    b->Close(h);
    if (wrong > 0)
        why +=
            Format(" %llu bytes wrong, the first at %llu;", static_cast<unsigned long long>(wrong),
                   static_cast<unsigned long long>(first_wrong));
    std::printf("  %llu bytes written in turns of 1 to 65,536, %llu read back in %.1f s "
                "(%.0f KiB/s each way), %llu wrong; waits that ran out: %llu\n",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(read), s,
                s > 0 ? double(read) / 1024 / s : 0.0, static_cast<unsigned long long>(wrong),
                static_cast<unsigned long long>(run_out));
    std::printf("RESULT %s %s%s\n", name.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? Format(" %d MiB there and back, every byte as sent", mib).c_str()
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

// ---- The differential table ----

// Runs fn in a child process, bounded by 3 s, and gives what it printed or how it ended:
// a stale handle may crash a library.
std::string Isolated(const std::function<std::string()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) < 0) return "pipe failed";
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(3);
        std::string s = fn();
        ssize_t ignored = ::write(pipe_fds[1], s.data(), s.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGALRM ? "hangs (> 3 s)"
                                           : Format("crashes (signal %d)", WTERMSIG(status));
    return out;
}

// ---- When the libftdi backend takes the converter ----

// Until the converter's tty is there (or gone), 3 s at most: the kernel binds its driver
// again as the interface is released.
std::string AwaitTty(bool present) {
    std::string b = KernelBinding();
    for (int i = 0; i < 30 && TtyPresent(b) != present; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        b = KernelBinding();
    }
    return b;
}

// Another process that opens the tty and keeps it open until Release().
class TtyHolder {
  public:
    explicit TtyHolder(const std::string& tty) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) < 0) return;
        if (::pipe2(go, O_CLOEXEC) < 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const char* path = tty.c_str();
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls here: the parent has threads.
            ::close(ready[0]);
            ::close(go[1]);
            int fd = ::open(path, O_RDWR | O_NOCTTY);
            char c = fd >= 0 ? 'y' : 'n';
            ssize_t ignored = ::write(ready[1], &c, 1);
            ignored = ::read(go[0], &c, 1); // until the parent lets go
            (void)ignored;
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char c = 'n';
        holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~TtyHolder() { Release(); }
    bool Holding() const { return holding_; }
    pid_t Pid() const { return pid_; }
    void Release() {
        if (go_ >= 0) ::close(go_);
        go_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool holding_ = false;
};

int Claim(const std::string& tty) {
    Hooks hooks;
    UsbMonitor mon;
    auto backend = std::make_shared<LibftdiBackend>();
    SetBackend(backend);
    ResetLinkState();
    ErrorReportOn = false;
    std::string why;
    // What was sent to the converter, from usbmon; without it, nothing can be told.
    auto see = [&](const std::string& when, bool present, const std::string& binding) {
        std::string sent = mon.Take();
        std::printf("  %-44s %s; requests to the converter: %s\n", (when + ":").c_str(),
                    binding.c_str(),
                    !mon.Ok()      ? "(usbmon not available)"
                    : sent.empty() ? "none"
                                   : sent.c_str());
        if (TtyPresent(binding) != present)
            why += " " + when + (present ? ": the tty is gone;" : ": the tty is still there;");
        return sent;
    };
    auto untouched = [&](const std::string& when) {
        if (!see(when, true, KernelBinding()).empty()) why += " " + when + ": requests were sent;";
    };
    mon.Take();
    GetFTDeviceCount();
    uint32_t type = 0, id = 0;
    FT_STATUS st = Open_Link(0);
    untouched(Format("Open_Link %u", st));
    if (st != FT_OK) why += " the open failed;";
    st = Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
    untouched(Format("Get_Link_Device_Info %u", st));
    st = Close_Link();
    untouched(Format("Close_Link %u", st));

    // A program opens the tty between the open and the first use.
    Open_Link(0);
    {
        TtyHolder holder(tty);
        if (!holder.Holding()) why += " the holder could not open " + tty + ";";
        // The kernel driver set the line up for the holder as it opened the tty.
        see("the holder opens " + tty, true, KernelBinding());
        st = Get_Link_Queue();
        const std::string expected = Format("%s is in use by PID %d (r62_usb_probe)", tty.c_str(),
                                            static_cast<int>(holder.Pid()));
        const std::string reason = backend->LastOpenError();
        untouched(Format("Get_Link_Queue with %s held: %u", tty.c_str(), st));
        std::printf("  reason: %s; traced: %s\n", reason.c_str(),
                    hooks.Traced(reason) ? "yes" : "no");
        if (st != FT_DEVICE_NOT_OPENED) why += " the held converter was not refused with 3;";
        if (reason.size() < expected.size() ||
            reason.compare(reason.size() - expected.size(), expected.size(), expected) != 0 ||
            !hooks.Traced(reason))
            why += " the reason is not \"..." + expected + "\" in the trace;";
        st = Close_Link();
        untouched(Format("Close_Link %u", st));
        holder.Release();
    }
    // The kernel driver drops the line as the holder's tty closes.
    see("the holder has ended", true, KernelBinding());

    // Nobody holds it: the first use takes it, closing gives it back.
    Open_Link(0);
    untouched("Open_Link");
    st = Get_Link_Queue();
    if (see(Format("Get_Link_Queue %u (the first use)", st), false, KernelBinding()).empty() &&
        mon.Ok())
        why += " the first use sent nothing;";
    if (st != FT_OK) why += " the first use failed;";
    st = Close_Link();
    see(Format("Close_Link %u", st), true, AwaitTty(true));
    SetBackend(nullptr);
    std::printf("RESULT claim-libftdi %s%s\n", why.empty() ? "PASS" : "FAIL",
                why.empty() ? " open, device information and close leave ftdi_sio and the tty "
                              "alone and send nothing; a tty opened since the open is refused "
                              "(3) and kept; the first use takes the converter, close gives it "
                              "back"
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

// A terminal program on the converter's tty.
int Hold(const std::string& tty) {
    int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("holder: cannot open %s: %s\n", tty.c_str(), std::strerror(errno));
        return 1;
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::printf("holding %s as PID %d\n", tty.c_str(), static_cast<int>(::getpid()));
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        if (std::strncmp(line, "check", 5) != 0) continue;
        ::tcflush(fd, TCIFLUSH);
        const uint8_t request[] = {0x0D, 0x04, 0xFF};
        uint8_t answer[4] = {};
        size_t got = 0;
        bool sent = ::write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request);
        auto end = Steady::now() + std::chrono::seconds(3);
        while (sent && got < sizeof answer && Steady::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd, answer + got, sizeof answer - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        std::printf("tty answers '%s'%s\n", Hex(answer, got).c_str(),
                    sent ? "" : " (write failed)");
    }
    ::close(fd);
    std::printf("holder ends\n");
    return 0;
}

using Row = std::pair<std::string, std::string>; // call, outcome

std::vector<Row> DiffRun(Backend& b, UsbMonitor& mon) {
    std::vector<Row> rows;
    auto add = [&](const std::string& call, std::string outcome) {
        std::string sent = mon.Take();
        if (!sent.empty()) outcome += "  {" + sent + "}";
        rows.push_back({call, outcome});
    };
    mon.Take();
    add("kernel driver before", KernelBinding());
    DWORD n = 0;
    FT_STATUS st = b.ListDevices(&n, nullptr, FT_LIST_NUMBER_ONLY);
    add("FT_ListDevices(NUMBER_ONLY)", Format("st %u, %u", st, n));
    char text[64];
    std::memset(text, 0, sizeof text);
    st = b.ListDevices(reinterpret_cast<void*>(0), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
    add("FT_ListDevices(0, BY_INDEX|DESCRIPTION)", Format("st %u, '%.64s'", st, text));
    std::memset(text, 0, sizeof text);
    st = b.ListDevices(reinterpret_cast<void*>(0), text,
                       FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
    add("FT_ListDevices(0, BY_INDEX|SERIAL)", Format("st %u, '%.64s'", st, text));
    st = b.ListDevices(reinterpret_cast<void*>(1), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
    add("FT_ListDevices(1, BY_INDEX|DESCRIPTION), no such", Format("st %u", st));
    FT_HANDLE h = nullptr, h2 = nullptr;
    add("FT_Open(1), no such", Format("st %u", b.Open(1, &h2)));
    st = b.Open(0, &h);
    add("FT_Open(0)", Format("st %u", st));
    if (st != FT_OK) return rows;
    add("FT_Open(0) again while open", Format("st %u", b.Open(0, &h2)));
    FT_DEVICE type = 0;
    DWORD id = 0, scratch = 0;
    char serial[16] = {}, description[64] = {};
    st = b.GetDeviceInfo(h, &type, &id, serial, description, &scratch);
    add("FT_GetDeviceInfo", Format("st %u, type %u, id %08X, sn '%.16s', desc '%.64s'", st, type,
                                   id, serial, description));
    DWORD version = 0;
    st = b.GetDriverVersion(h, &version);
    add("FT_GetDriverVersion (library's own)", Format("st %u, %08X", st, version));
    add("FT_SetBaudRate(2000000)", Format("st %u", b.SetBaudRate(h, 2000000)));
    add("FT_SetBaudRate(0)", Format("st %u", b.SetBaudRate(h, 0)));
    add("FT_SetBaudRate(50)", Format("st %u", b.SetBaudRate(h, 50)));
    add("FT_SetBaudRate(20000000)", Format("st %u", b.SetBaudRate(h, 20000000)));
    // Where the chip's reach ends: 3 MBd at most, 183 Bd at least for the BM.
    for (ULONG baud : {170u, 178u, 182u, 186u, 2500000u, 2900000u, 2950000u, 3050000u, 3080000u,
                       3100000u, 3500000u})
        add(Format("FT_SetBaudRate(%u)", baud), Format("st %u", b.SetBaudRate(h, baud)));
    add("FT_SetBaudRate(115200)", Format("st %u", b.SetBaudRate(h, 115200)));
    add("FT_SetDataCharacteristics(8,0,0)", Format("st %u", b.SetDataCharacteristics(h, 8, 0, 0)));
    add("FT_SetDataCharacteristics(8,0,2)", Format("st %u", b.SetDataCharacteristics(h, 8, 0, 2)));
    add("FT_SetDataCharacteristics(5,0,0)", Format("st %u", b.SetDataCharacteristics(h, 5, 0, 0)));
    add("FT_SetDataCharacteristics(8,1,0)", Format("st %u", b.SetDataCharacteristics(h, 8, 1, 0)));
    add("FT_SetDataCharacteristics(8,0,5)", Format("st %u", b.SetDataCharacteristics(h, 8, 0, 5)));
    add("FT_SetDataCharacteristics(8,0,3)", Format("st %u", b.SetDataCharacteristics(h, 8, 0, 3)));
    add("FT_SetDataCharacteristics(7,2,1)", Format("st %u", b.SetDataCharacteristics(h, 7, 2, 1)));
    add("FT_SetDataCharacteristics(8,0,0)", Format("st %u", b.SetDataCharacteristics(h, 8, 0, 0)));
    add("FT_SetFlowControl(NONE)", Format("st %u", b.SetFlowControl(h, 0, 0x11, 0x13)));
    add("FT_SetFlowControl(0x0800)", Format("st %u", b.SetFlowControl(h, 0x0800, 0x11, 0x13)));
    add("FT_SetFlowControl(RTS_CTS)",
        Format("st %u", b.SetFlowControl(h, FT_FLOW_RTS_CTS, 0x11, 0x13)));
    add("FT_SetFlowControl(XON_XOFF)",
        Format("st %u", b.SetFlowControl(h, FT_FLOW_XON_XOFF, 0x11, 0x13)));
    add("FT_SetFlowControl(DTR_DSR)",
        Format("st %u", b.SetFlowControl(h, FT_FLOW_DTR_DSR, 0x11, 0x13)));
    add("FT_SetFlowControl(RTS_CTS|XON_XOFF)",
        Format("st %u", b.SetFlowControl(h, FT_FLOW_RTS_CTS | FT_FLOW_XON_XOFF, 0x11, 0x13)));
    add("FT_SetFlowControl(NONE)", Format("st %u", b.SetFlowControl(h, 0, 0x11, 0x13)));
    add("FT_Purge(RX)", Format("st %u", b.Purge(h, FT_PURGE_RX)));
    add("FT_Purge(TX)", Format("st %u", b.Purge(h, FT_PURGE_TX)));
    add("FT_Purge(RX|TX)", Format("st %u", b.Purge(h, FT_PURGE_RX | FT_PURGE_TX)));
    add("FT_Purge(4)", Format("st %u", b.Purge(h, 4)));
    add("FT_Purge(0)", Format("st %u", b.Purge(h, 0)));
    add("FT_Purge(RX|4)", Format("st %u", b.Purge(h, FT_PURGE_RX | 4)));
    n = 99;
    st = b.GetQueueStatus(h, &n);
    add("FT_GetQueueStatus, idle", Format("st %u, %u", st, n));

    const uint8_t value_read[] = {0x0D, 0x04, 0xFF};
    auto ask = [&] {
        DWORD put = 0;
        FT_STATUS s = b.Write(h, value_read, 3, &put);
        return Format("st %u, %u", s, put);
    };
    auto queued = [&](DWORD want) {
        auto end = Steady::now() + std::chrono::seconds(2);
        DWORD q = 0;
        FT_STATUS s;
        while ((s = b.GetQueueStatus(h, &q)) == FT_OK && q < want && Steady::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Format("st %u, %u", s, q);
    };
    add("FT_Write(0D 04 FF)", ask());
    add("FT_GetQueueStatus until 4 (2 s at most)", queued(4));
    uint8_t buf[16] = {};
    DWORD got = 0;
    st = b.Read(h, buf, 2, &got);
    add("FT_Read(2) of 4 queued", Format("st %u, %u: %s", st, got, Hex(buf, got).c_str()));
    n = 0;
    st = b.GetQueueStatus(h, &n);
    add("FT_GetQueueStatus", Format("st %u, %u", st, n));
    // Asking for more than is queued: at once, or does the call wait for the count?
    auto pending = std::async(std::launch::async, [&] {
        DWORD g = 0;
        uint8_t more[16] = {};
        FT_STATUS s = b.Read(h, more, 6, &g);
        return Format("st %u, %u: %s", s, g, Hex(more, g).c_str());
    });
    std::string outcome;
    if (pending.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
        outcome = pending.get() + " at once";
    } else {
        ask(); // four more bytes make the six
        if (pending.wait_for(std::chrono::seconds(2)) == std::future_status::ready)
            outcome = pending.get() + " once 4 more bytes came: it waits for the count";
        else
            outcome = "still waiting";
    }
    add("FT_Read(6) with 2 queued", outcome);
    n = 0;
    queued(1);
    b.GetQueueStatus(h, &n);
    st = b.Read(h, buf, n, &got);
    add("FT_Read of what is left", Format("st %u, %u", st, got));
    got = 7;
    st = b.Read(h, buf, 0, &got);
    add("FT_Read(0)", Format("st %u, %u", st, got));
    DWORD put = 7;
    st = b.Write(h, value_read, 0, &put);
    add("FT_Write(0)", Format("st %u, %u", st, put));
    ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    st = b.Purge(h, FT_PURGE_RX);
    n = 99;
    b.GetQueueStatus(h, &n);
    add("FT_Purge(RX) with a reply queued, then queue", Format("st %u, %u", st, n));
    add("FT_Close", Format("st %u", b.Close(h)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    add("kernel driver after close", KernelBinding());
    add("FT_Close again", Isolated([&] { return Format("st %u", b.Close(h)); }));
    add("FT_GetQueueStatus, closed handle", Isolated([&] {
            DWORD q = 0;
            return Format("st %u", b.GetQueueStatus(h, &q));
        }));
    add("FT_Write, closed handle", Isolated([&] {
            DWORD p = 0;
            return Format("st %u, %u", b.Write(h, value_read, 3, &p), p);
        }));
    add("FT_GetDeviceInfo, closed handle", Isolated([&] {
            FT_DEVICE t = 0;
            DWORD i = 0;
            return Format("st %u", b.GetDeviceInfo(h, &t, &i, nullptr, nullptr, nullptr));
        }));
    add("FT_GetQueueStatus, null handle", Isolated([&] {
            DWORD q = 0;
            return Format("st %u", b.GetQueueStatus(nullptr, &q));
        }));
    return rows;
}

// Differences between the two libraries that are accepted, each with its reason. Any
// other difference fails the check.
struct Accepted {
    const char* call;
    std::function<bool(const std::string& vendor, const std::string& ours)> same_in_effect;
    const char* reason;
};

// The text with every "from" replaced by "to".
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The vendor's library sends an RX purge six times: once is the same.
std::string OnePurge(std::string text) {
    const std::string rx = "req 00 val 0001";
    for (size_t at; (at = text.find(rx + " " + rx)) != std::string::npos;)
        text.erase(at, rx.size() + 1);
    return text;
}

const std::vector<Accepted>& AcceptedDifferences() {
    auto exactly = [](std::string v, std::string o) {
        return [v, o](const std::string& a, const std::string& b) { return a == v && b == o; };
    };
    // libftdi's request index names the port (1, the only one) where the vendor's has 0.
    auto port_index = [](const std::string& a, const std::string& b) {
        std::string ours = b;
        for (const char* hi : {"00", "01", "02", "04", "05", "08"})
            ours = Replaced(ours, std::string("/") + hi + "01", std::string("/") + hi + "00");
        return a == ours && a != b;
    };
    auto one_purge = [](const std::string& a, const std::string& b) { return OnePurge(a) == b; };
    static const std::vector<Accepted> list = {
        {"FT_ListDevices(0, BY_INDEX|SERIAL)",
         [](const std::string& a, const std::string& b) {
             // "st 0, '<16 characters>'" against the same cut to 15.
             const std::string head = "st 0, '";
             return a.size() == head.size() + 17 && a.rfind(head, 0) == 0 && a.back() == '\'' &&
                    b == a.substr(0, head.size() + 15) + "'";
         },
         "a 16-character serial number is cut to 15, as FT_GetDeviceInfo gives it, so that a "
         "16-byte buffer is never overrun"},
        {"FT_Open(0)",
         exactly("st 0  {req 00 val 0000 req 00 val 0001 req 00 val 0001 req 00 val 0001 req 00 "
                 "val 0001 req 00 val 0001 req 00 val 0001 req 00 val 0002 req 05 val 0000 req "
                 "0a val 0000 req 09 val 0001}",
                 "st 0"),
         "the libftdi backend takes the converter at its first use, not at the open"},
        {"FT_GetDriverVersion (library's own)",
         [](const std::string& a, const std::string& b) {
             return a.rfind("st 0, ", 0) == 0 &&
                    b == Format("st 0, %08X", LibftdiBackend::LibraryVersion());
         },
         "each library gives its own version"},
        {"FT_SetBaudRate(2000000)",
         exactly("st 0  {req 03 val 4001/0000}",
                 "st 0  {req 00 val 0000 req 03 val 4138/0000 req 09 val 0001 req 03 val "
                 "0001/0000}"),
         "the first use takes the converter (reset, libftdi's 9,600 Bd, latency 1 ms); 2 MBd "
         "as AN232B-05's value 1 where the vendor's library sends divisor 1.5 as 0x4001"},
        {"FT_SetBaudRate(178)", exactly("st 4", "st 0  {req 03 val ffff/0001}"),
         "libftdi takes a rate within 5 % of the chip's slowest (183.1 Bd); the vendor's "
         "library refuses it"},
        {"FT_SetBaudRate(182)", exactly("st 4", "st 0  {req 03 val ffff/0001}"), "as 178 Bd"},
        {"FT_SetBaudRate(2950000)", exactly("st 0  {req 03 val 0000/0000}", "st 4"),
         "libftdi tries 2 MBd just below 3 MBd, 32 % off, and refuses; the vendor's library "
         "takes 3 MBd"},
        {"FT_SetBaudRate(3100000)", exactly("st 4", "st 0  {req 03 val 0000/0000}"),
         "libftdi takes 3 MBd within 5 %; the vendor's library refuses above about 3 %"},
        {"FT_SetFlowControl(0x0800)", port_index, "the port in the request index"},
        {"FT_SetFlowControl(RTS_CTS)", port_index, "the port in the request index"},
        {"FT_SetFlowControl(XON_XOFF)", port_index, "the port in the request index"},
        {"FT_SetFlowControl(DTR_DSR)", port_index, "the port in the request index"},
        {"FT_SetFlowControl(RTS_CTS|XON_XOFF)", port_index, "the port in the request index"},
        {"FT_Purge(RX)", one_purge, "the vendor's library repeats the RX purge six times"},
        {"FT_Purge(RX|TX)", one_purge, "the vendor's library repeats the RX purge six times"},
        {"FT_Purge(RX|4)", one_purge, "the vendor's library repeats the RX purge six times"},
        {"FT_Purge(RX) with a reply queued, then queue", one_purge,
         "the vendor's library repeats the RX purge six times"},
        {"FT_Read(6) with 2 queued",
         exactly("st 0, 6: 1fff0d011fff once 4 more bytes came: it waits for the count",
                 "st 0, 2: 1fff at once"),
         "without a read time-out the vendor's library waits for the whole count; the tool "
         "asks only for queued bytes, and a read that could wait for ever would hang it"},
        {"FT_Close", exactly("st 0", "st 0  {req 0a val 0000 req 09 val 0001}"),
         "closing gives the converter back to ftdi_sio, which reads the latency timer and "
         "writes it back as it binds"},
        {"kernel driver after close",
         exactly("no driver, no /dev/ttyUSB*", "ftdi_sio, /dev/ttyUSB0"),
         "closing gives the converter back to ftdi_sio"},
    };
    return list;
}

int Diff() {
    UsbMonitor mon;
    if (!mon.Ok()) std::printf("  (usbmon not available: the requests sent are not shown)\n");
    std::vector<Row> vendor_rows, ours;
    {
        auto vendor = MakeBackend("vendor");
        vendor_rows = DiffRun(*vendor, mon);
    }
    {
        auto libftdi = MakeBackend("libftdi");
        ours = DiffRun(*libftdi, mon);
    }
    int differ = 0;
    std::string why;
    if (!mon.Ok()) why += " usbmon is not available;";
    if (vendor_rows.size() != ours.size()) why += " the two runs made other calls;";
    std::printf("DIFF | %-46s | %-50s | %-50s |\n", "call", "vendor library", "libftdi backend");
    std::printf("DIFF |%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(52, '-').c_str(),
                std::string(52, '-').c_str());
    for (size_t i = 0; i < std::max(vendor_rows.size(), ours.size()); ++i) {
        const std::string call = i < vendor_rows.size() ? vendor_rows[i].first : ours[i].first;
        const std::string a = i < vendor_rows.size() ? vendor_rows[i].second : "-";
        const std::string b = i < ours.size() ? ours[i].second : "-";
        std::string note;
        if (a != b) {
            ++differ;
            const Accepted* ok = nullptr;
            for (const Accepted& x : AcceptedDifferences())
                if (call == x.call && x.same_in_effect(a, b)) ok = &x;
            if (ok) {
                note = std::string("accepted: ") + ok->reason;
            } else {
                note = "DIFFERS";
                why += " " + call + ";";
            }
        }
        std::printf("DIFF | %-46s | %-50s | %-50s | %s\n", call.c_str(), a.c_str(), b.c_str(),
                    note.c_str());
    }
    std::printf("RESULT diff %s %d of %zu calls differ%s\n", why.empty() ? "PASS" : "FAIL", differ,
                std::max(vendor_rows.size(), ours.size()),
                why.empty() ? ", each in the list of accepted differences"
                            : (", not accepted:" + why).c_str());
    return why.empty() ? 0 : 1;
}

// ---- The driver version from the vendor's library itself ----

// What the vendor's library says through its own entry points, not through our backend:
// "library N" (FT_GetLibraryVersion) and "driver N" (FT_GetDriverVersion of the
// converter at index 0), decimal as the tool prints a version.
int VendorVersions() {
    void* lib = dlopen("libftd2xx.so", RTLD_NOW);
    if (!lib) {
        std::printf("no vendor library: %s\n", dlerror());
        return 1;
    }
    using Version = FT_STATUS (*)(DWORD*);
    auto library = reinterpret_cast<Version>(dlsym(lib, "FT_GetLibraryVersion"));
    auto open = reinterpret_cast<FT_STATUS (*)(int, FT_HANDLE*)>(dlsym(lib, "FT_Open"));
    auto driver =
        reinterpret_cast<FT_STATUS (*)(FT_HANDLE, DWORD*)>(dlsym(lib, "FT_GetDriverVersion"));
    auto close = reinterpret_cast<FT_STATUS (*)(FT_HANDLE)>(dlsym(lib, "FT_Close"));
    DWORD v = 0;
    if (library && library(&v) == FT_OK) std::printf("library %u\n", v);
    FT_HANDLE h = nullptr;
    if (open && driver && close && open(0, &h) == FT_OK) {
        v = 0;
        if (driver(h, &v) == FT_OK) std::printf("driver %u\n", v);
        close(h);
    }
    return 0;
}

// ---- The wire under the tool's own runs ----

// Records the kernel's usbmon text into FILE until STOP exists, then takes what is left
// and ends: every event up to the stop is in the file.
int Record(const std::string& file, const std::string& stop) {
    const int fd = ::open("/sys/kernel/debug/usb/usbmon/0u", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("usbmon is not available\n");
        return 1;
    }
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) return 1;
    char buf[8192];
    for (bool last = false;;) {
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) std::fwrite(buf, 1, size_t(n), out);
        if (last) break;
        last = ::access(stop.c_str(), F_OK) == 0;
        if (!last) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }
    std::fclose(out);
    ::close(fd);
    return 0;
}

// What the board needs of the converter before each write once the line is set: 2 MBd,
// 8N1, no flow control, and a latency timer of 1 ms, so that a short reply is not held
// back for the chip's default 16 ms.
struct Line {
    std::string baud, data, flow, latency;
    bool operator==(const Line&) const = default;
};
const Line kBoardLine{"baud 2000000", "data 8N1", "flow none", "latency 1ms"};

// One open of the converter as the bus saw it: from its reset request to the next.
struct Open {
    std::vector<std::string> requests; // in words, in order
    int writes = 0;                    // bulk OUT transfers
    int writes_off_line = 0;           // of them, after the line was set, not at kBoardLine
    std::string off_line;              // the first such state
};

// The vendor requests and bulk writes to one device (BUS, DEV) in a usbmon text record,
// cut into opens at each chip reset. What comes before the first reset goes into an
// open of its own with an empty first request.
std::vector<Open> Opens(const std::string& file, int bus, int dev) {
    std::vector<Open> opens;
    std::ifstream in(file);
    const std::string device = Format("%d:%03d:", bus, dev);
    Line line;
    bool set = false;
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        std::string tag, time, event, address, s;
        words >> tag >> time >> event >> address >> s;
        if (event != "S" || address.size() < 3 || address.compare(3, device.size(), device) != 0)
            continue;
        if (opens.empty()) opens.push_back({{""}, 0, 0, {}});
        if (address.rfind("Bo:", 0) == 0) {
            Open& o = opens.back();
            ++o.writes;
            if (set && !(line == kBoardLine)) {
                if (++o.writes_off_line == 1)
                    o.off_line = line.baud + ";" + line.data + ";" + line.flow + ";" + line.latency;
            }
            continue;
        }
        if (address.rfind("Co:", 0) != 0 && address.rfind("Ci:", 0) != 0) continue;
        std::string type, request, value, index;
        words >> type >> request >> value >> index;
        if (s != "s" || (type != "40" && type != "c0")) continue;
        Request r;
        r.type = type;
        r.request = static_cast<unsigned>(std::strtoul(request.c_str(), nullptr, 16));
        r.value = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 16));
        r.index = static_cast<unsigned>(std::strtoul(index.c_str(), nullptr, 16));
        const std::string m = Meaning(r);
        if (m == "reset") {
            opens.push_back({});
            line = {};
            set = false;
        }
        opens.back().requests.push_back(m);
        if (m.rfind("baud ", 0) == 0) line.baud = m;
        if (m.rfind("data ", 0) == 0) line.data = m;
        if (m.rfind("flow", 0) == 0) line.flow = m;
        if (m.rfind("latency ", 0) == 0) line.latency = m;
        // The line is set from the first rate the link layer asks for (libftdi's own
        // 9,600 Bd at the claim is not one).
        if (m.rfind("baud ", 0) == 0 && m != "baud 9600") set = true;
    }
    return opens;
}

// The tool's own run (RUN: list, init or boot) over BACKEND, held against what the
// board needs each time the converter is opened. FILE: the usbmon record of the run;
// BUS, DEV: the converter with the board.
//   - Each open begins with the library's own requests, in order: libftdi takes the
//     converter with a chip reset, its 9,600 Bd and the latency timer (1 ms); the
//     vendor's library resets the chip, purges, reads the modem status and the latency
//     timer, and our open sets the timer to 1 ms.
//   - --list reads the descriptors only: over libftdi the chip gets no request; over the
//     vendor's library each open is its open sequence alone. No write either way.
//   - --init and --boot: at least two opens (the scan's, then the board's own), each
//     setting the line in the link layer's order (rate, data format, flow control, an
//     RX purge), and from then on every write goes out at the board's line with the
//     1 ms timer.
int Wire(const std::string& backend, const std::string& run, const std::string& file, int bus,
         int dev) {
    const bool ours = backend == "libftdi";
    const std::string name = "wire-" + run + "-" + backend;
    const std::string open_part = ours ? "reset;baud 9600;latency 1ms;"
                                       : "reset;(purge-rx;){6}purge-tx;modem-status\\?;latency\\?;"
                                         "latency 1ms;";
    const std::string rx = ours ? "purge-rx;" : "(purge-rx;){6}";
    const std::regex opening(open_part + ".*");
    const std::regex line_set(".*baud 2000000;data 8N1;flow none;" + rx + ".*");
    const std::regex open_alone(open_part);
    auto opens = Opens(file, bus, dev);
    std::string why;
    int with_line = 0;
    std::printf("  %s --%s: the requests and writes of each open, from usbmon:\n", backend.c_str(),
                run.c_str());
    for (size_t i = 0; i < opens.size(); ++i) {
        const Open& o = opens[i];
        std::string asked;
        for (const auto& r : o.requests)
            if (!r.empty()) asked += r + ";";
        std::printf("    open %zu: %d writes (%d off the board's line); %s\n", i, o.writes,
                    o.writes_off_line, asked.empty() ? "no request" : asked.c_str());
        const bool before_reset = !o.requests.empty() && o.requests.front().empty();
        if (before_reset) {
            // Over libftdi nothing reaches the chip before it is taken.
            if (o.writes > 0 || !asked.empty())
                why += Format(" %d writes and requests \"%s\" before any open;", o.writes,
                              asked.c_str());
            continue;
        }
        if (!std::regex_match(asked, opening))
            why += Format(" open %zu does not begin \"%s\": \"%s\";", i, open_part.c_str(),
                          asked.c_str());
        if (run == "list") {
            if (!std::regex_match(asked, open_alone) || o.writes > 0)
                why += Format(" --list: open %zu did more than read the converter;", i);
            continue;
        }
        if (o.writes == 0) continue;
        if (std::regex_match(asked, line_set))
            ++with_line;
        else
            why += Format(" open %zu writes without setting the board's line in order;", i);
        if (o.writes_off_line > 0)
            why +=
                Format(" open %zu: %d writes at \"%s\";", i, o.writes_off_line, o.off_line.c_str());
    }
    if (run == "list" && ours && !opens.empty() && opens.size() > 1)
        why += " --list took the converter from the kernel;";
    if (run == "list" && !ours && opens.size() < 2) why += " --list did not open the converter;";
    if (run != "list" && with_line < 2)
        why += Format(" %d opens set the line and wrote, not 2 or more;", with_line);
    std::printf("RESULT %s %s%s\n", name.c_str(), why.empty() ? "PASS" : "FAIL",
                why.empty() ? Format(" %zu opens, each as the board needs", opens.size()).c_str()
                            : why.c_str());
    return why.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "sequence") return Sequence(args[1], args[2]);
        if (args.size() == 3 && args[0] == "unplug") return Unplug(args[1], args[2]);
        if (args.size() == 3 && args[0] == "roundtrip")
            return RoundTrip(args[1], std::stoi(args[2]));
        if (args.size() == 1 && args[0] == "diff") return Diff();
        if (args.size() == 2 && args[0] == "claim") return Claim(args[1]);
        if (args.size() == 2 && args[0] == "hold") return Hold(args[1]);
        if (args.size() == 3 && args[0] == "record") return Record(args[1], args[2]);
        if (args.size() == 1 && args[0] == "vendor-versions") return VendorVersions();
        if (args.size() == 3 && args[0] == "scan") return Scan(args[1], args[2]);
        if (args.size() == 4 && args[0] == "texts") return Texts(args[1], args[2], args[3]);
        if (args.size() == 3 && args[0] == "volume") return Volume(args[1], std::stoi(args[2]));
        if (args.size() == 6 && args[0] == "wire")
            return Wire(args[1], args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
        if (args.size() == 3 && args[0] == "ask") {
            const std::string answer = Control(args[1]).Ask(args[2]);
            std::printf("%s\n", answer.c_str());
            return answer.empty() || answer.rfind("unknown", 0) == 0 ? 1 : 0;
        }
    } catch (const std::exception& e) {
        std::printf("RESULT %s FAIL %s\n", args.empty() ? "probe" : args[0].c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: r62_usb_probe sequence|unplug BACKEND TTY | roundtrip BACKEND N "
                         "| diff | claim TTY | hold TTY | ask TTY REQUEST "
                         "| record FILE STOP | wire BACKEND RUN FILE BUS DEV "
                         "| vendor-versions | volume BACKEND MIB "
                         "| scan BACKEND TTY | texts BACKEND TOOL SHIM\n");
    return 2;
}

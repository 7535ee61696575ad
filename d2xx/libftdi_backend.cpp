// Linux only: libftdi and libusb, with the port-in-use checks of /proc and /sys.
#include "d2xx/libftdi_backend.h"

#include "platform/wait.h"
#include "trace/trace.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace d2xx {

namespace {

// One bulk IN request of the reader: a whole number of packets at either packet size.
constexpr int kTransferSize = 4096;
// A pending read gives up after this long so that the reader can see a stop request;
// a chip answers well before, at the latest when its latency timer runs out.
constexpr unsigned kReadTimeoutMs = 100;
// Failed reads in a row (other than a vanished device) after which the device counts
// as gone.
constexpr int kMaxReadFailures = 10;
constexpr int kWriteChunk = 4096;

// Fixed-size byte ring.
class Ring {
  public:
    explicit Ring(size_t capacity) : bytes_(capacity) {}
    size_t Size() const { return size_; }
    size_t Free() const { return bytes_.size() - size_; }
    // Stores what fits; returns the count stored.
    size_t Push(const uint8_t* data, size_t n) {
        n = std::min(n, Free());
        for (size_t i = 0; i < n; ++i) bytes_[(head_ + size_ + i) % bytes_.size()] = data[i];
        size_ += n;
        return n;
    }
    size_t Pop(uint8_t* out, size_t n) {
        n = std::min(n, size_);
        size_t first = std::min(n, bytes_.size() - head_);
        std::memcpy(out, bytes_.data() + head_, first);
        std::memcpy(out + first, bytes_.data(), n - first);
        head_ = (head_ + n) % bytes_.size();
        size_ -= n;
        return n;
    }
    void Clear() { head_ = size_ = 0; }

  private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    size_t size_ = 0;
};

// Copies text into a buffer of `size` bytes, cut to fit, always terminated.
void CopyString(char* out, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

std::string ReadString(libusb_device_handle* h, uint8_t index) {
    if (!h || index == 0) return {};
    unsigned char buf[256];
    int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    if (n <= 0) return {};
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// An FTDI converter found on the bus.
struct Found {
    libusb_device* dev = nullptr;
    std::vector<uint8_t> key; // bus, then the port path
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string path;
    libusb_device_descriptor desc{};
};

// FTDI converters in bus and port order. `list` must be freed by the caller with
// libusb_free_device_list(list, 1).
std::vector<Found> Enumerate(libusb_context* ctx, libusb_device*** list) {
    *list = nullptr;
    std::vector<Found> found;
    ssize_t n = libusb_get_device_list(ctx, list);
    if (n < 0) return found;
    for (ssize_t i = 0; i < n; ++i) {
        Found f;
        f.dev = (*list)[i];
        if (libusb_get_device_descriptor(f.dev, &f.desc) < 0) continue;
        if (!LibftdiBackend::IsFtdiProduct(f.desc.idVendor, f.desc.idProduct)) continue;
        uint8_t ports[8];
        int depth = libusb_get_port_numbers(f.dev, ports, sizeof ports);
        f.bus = libusb_get_bus_number(f.dev);
        f.key.push_back(f.bus);
        f.path = std::to_string(f.key[0]);
        for (int p = 0; p < depth; ++p) {
            f.key.push_back(ports[p]);
            f.path += (p == 0 ? "-" : ".") + std::to_string(ports[p]);
        }
        f.address = libusb_get_device_address(f.dev);
        if (depth <= 0) f.path += ":" + std::to_string(f.address);
        found.push_back(std::move(f));
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.key != b.key ? a.key < b.key : a.address < b.address;
    });
    return found;
}

void FreeList(libusb_device** list) {
    if (list) libusb_free_device_list(list, 1);
}

// Why a converter could not be opened. When the USB device node was the obstacle, says
// so, and what the user can do about it.
std::string OpenFailure(const Found& f, int libusb_error) {
    std::string where = "converter " + f.path + ": ";
    if (libusb_error != LIBUSB_ERROR_ACCESS)
        return where + libusb_strerror(libusb_error) + " (see docs/real-converters.md)";
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(f.dev),
                  f.address);
    return where + "access denied to " + node +
           ". Install the udev rule 70-r62-update-ftdi.rules (it comes with r62-update), or "
           "give a group access to FTDI converters and add your account to it; see "
           "docs/real-converters.md, Permissions.";
}

} // namespace

struct LibftdiBackend::Device {
    explicit Device(size_t ring_capacity) : ring(std::max<size_t>(ring_capacity, kTransferSize)) {}

    ftdi_context* ftdi = nullptr;
    libusb_device* dev = nullptr; // referenced until closed, to be claimed
    std::string path;
    uint8_t bus = 0;
    uint8_t address = 0;
    FT_DEVICE type = FT_DEVICE_UNKNOWN;
    DWORD id = 0;
    std::string serial;
    std::string description;
    uint32_t write_timeout_ms = 5000;
    unsigned packet = 64;

    std::mutex io; // claiming, USB requests and writes; closing
    bool closed = false;
    std::atomic<bool> claimed{false};
    FT_STATUS refused = FT_OK; // why claiming failed; every later claim fails alike
    std::atomic<bool> gone{false};

    std::mutex ring_mutex;
    std::condition_variable ring_cv;
    Ring ring;
    // Bytes a batch wait is gathering (0: none); the reader wakes it once the ring
    // holds that many. With ring_mutex held.
    size_t batch_bytes = 0;
    std::atomic<uint64_t> purges{0};
    std::atomic<bool> stop{false};
    std::thread reader;

    void ReadLoop();
    // A vendor request to the claimed chip; the low byte of `index` gets the port.
    // Gives libusb's result.
    int Request(uint8_t request, uint16_t value, uint16_t index);
    // Whether the device is still on the bus where it was opened. With io held.
    bool Listed();
    // Stops the reader and closes the device; returns the status of the close.
    FT_STATUS Shutdown();
};

int LibftdiBackend::Device::Request(uint8_t request, uint16_t value, uint16_t index) {
    const uint8_t vendor_out = 0x40; // vendor request to the device, host to device
    return libusb_control_transfer(ftdi->usb_dev, vendor_out, request, value,
                                   static_cast<uint16_t>(index | ftdi->index), nullptr, 0,
                                   static_cast<unsigned>(ftdi->usb_write_timeout));
}

bool LibftdiBackend::Device::Listed() {
    libusb_device** list = nullptr;
    bool listed = false;
    for (const Found& f : Enumerate(ftdi->usb_ctx, &list))
        listed = listed || (f.path == path && f.address == address);
    FreeList(list);
    return listed;
}

void LibftdiBackend::Device::ReadLoop() {
    std::vector<unsigned char> buf(kTransferSize);
    std::vector<uint8_t> data;
    data.reserve(kTransferSize);
    int failures = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(ring_mutex);
            ring_cv.wait(lock, [&] { return stop.load() || ring.Free() >= kTransferSize; });
            if (stop) break;
        }
        int got = 0;
        int rc = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep),
                                      buf.data(), kTransferSize, &got, kReadTimeoutMs);
        // A purge made after this transfer ended drops its data. One made while it was
        // pending keeps it: the chip emptied its own buffer, and what came after is new.
        uint64_t purges_seen = purges.load();
        data.clear();
        for (int at = 0; at < got; at += static_cast<int>(packet)) {
            int end = std::min(got, at + static_cast<int>(packet));
            if (end - at > 2) data.insert(data.end(), buf.begin() + at + 2, buf.begin() + end);
        }
        if (!data.empty()) {
            bool pushed;
            bool batch_full;
            {
                std::lock_guard<std::mutex> lock(ring_mutex);
                pushed = purges.load() == purges_seen && ring.Push(data.data(), data.size()) > 0;
                batch_full = batch_bytes != 0 && ring.Size() >= batch_bytes;
            }
            // Input has come: wake whoever waits for it, and a batch wait once its batch
            // is there.
            if (batch_full)
                platform::NotifyWaiters();
            else if (pushed)
                platform::NotifyInput();
        }
        if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
            failures = 0;
            continue;
        }
        if (rc == LIBUSB_ERROR_NO_DEVICE || ++failures >= kMaxReadFailures) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ring_cv.notify_all();
    // Unplugged or closed: a wait on this device ends.
    platform::NotifyWaiters();
}

FT_STATUS LibftdiBackend::Device::Shutdown() {
    {
        // No claim after this, so the reader, if any, is started already.
        std::lock_guard<std::mutex> lock(io);
        closed = true;
    }
    {
        std::lock_guard<std::mutex> lock(ring_mutex);
        stop = true;
    }
    ring_cv.notify_all();
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(io);
    int rc = 0;
    if (claimed) {
        // Releasing the interface gives it back to the kernel's serial driver.
        rc = ftdi_usb_close(ftdi);
    } else if (!gone && !Listed()) {
        gone = true;
    }
    libusb_unref_device(dev);
    dev = nullptr;
    ftdi_free(ftdi);
    ftdi = nullptr;
    // A converter that was unplugged is closed all the same, without complaint, as the
    // vendor's library does.
    if (gone) return FT_OK;
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

LibftdiBackend::LibftdiBackend() : LibftdiBackend(Options{}) {}

LibftdiBackend::LibftdiBackend(Options options) : options_(options) {
    int rc = libusb_init(&usb_);
    if (rc < 0)
        throw std::runtime_error(std::string("USB access could not be started (libusb: ") +
                                 libusb_error_name(rc) + ").");
    // Told of arrivals and removals where the system tells libusb of them; otherwise the
    // wait for them looks again at intervals.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        auto told = [](libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
            static_cast<LibftdiBackend*>(self)->plug_events_.fetch_add(1);
            return 0;
        };
        int handle = 0;
        if (libusb_hotplug_register_callback(
                usb_,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, told, this, &handle) == LIBUSB_SUCCESS) {
            hotplug_ = handle;
        }
    }
}

FT_STATUS LibftdiBackend::WaitForPorts(const std::vector<PortInfo>& known, DWORD ms,
                                       uint64_t seen) {
    if (hotplug_ == 0) return Backend::WaitForPorts(known, ms, seen);
    if (Ports() != known) return FT_OK;
    // An arrival or removal since the look above is queued in libusb's event pipe, and
    // ends this at once; a notification of the waits from now on interrupts it.
    const int hook = platform::AddWakeHook([this] { libusb_interrupt_event_handler(usb_); });
    if (platform::WaitEpoch() == seen) {
        ++rescans_;
        const DWORD slice = std::min<DWORD>(ms, 3600 * 1000);
        timeval tv{};
        tv.tv_sec = slice / 1000;
        tv.tv_usec = long(slice % 1000) * 1000;
        libusb_handle_events_timeout_completed(usb_, &tv, nullptr);
    }
    platform::RemoveWakeHook(hook);
    return FT_OK;
}

LibftdiBackend::~LibftdiBackend() {
    std::map<uintptr_t, std::shared_ptr<Device>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open.swap(handles_);
    }
    for (auto& [h, d] : open) d->Shutdown();
    if (hotplug_ != 0) libusb_hotplug_deregister_callback(usb_, hotplug_);
    libusb_exit(usb_);
}

bool LibftdiBackend::IsFtdiProduct(uint16_t vendor, uint16_t product) {
    // FT232R/FT245R/BM/AM, recovery id, FT2232, FT4232H, FT232H, FT-X, and the HP
    // and HA series.
    static const uint16_t kProducts[] = {0x6001, 0x6006, 0x6010, 0x6011, 0x6014, 0x6015, 0x6040,
                                         0x6041, 0x6042, 0x6043, 0x6044, 0x6045, 0x6048};
    return vendor == 0x0403 &&
           std::find(std::begin(kProducts), std::end(kProducts), product) != std::end(kProducts);
}

FT_DEVICE LibftdiBackend::TypeFromBcd(uint16_t bcd, bool has_serial_string) {
    switch (bcd) {
    case 0x0200:
        return has_serial_string ? FT_DEVICE_AM : FT_DEVICE_BM; // early BM quirk
    case 0x0400:
        return FT_DEVICE_BM;
    case 0x0500:
        return FT_DEVICE_2232C;
    case 0x0600:
        return FT_DEVICE_232R;
    case 0x0700:
        return FT_DEVICE_2232H;
    case 0x0800:
        return FT_DEVICE_4232H;
    case 0x0900:
        return FT_DEVICE_232H;
    case 0x1000:
        return FT_DEVICE_X_SERIES;
    default:
        return FT_DEVICE_UNKNOWN;
    }
}

DWORD LibftdiBackend::LibraryVersion() {
    ftdi_version_info v = ftdi_get_library_version();
    auto byte = [](int x) { return static_cast<DWORD>(std::clamp(x, 0, 255)); };
    return byte(v.major) << 16 | byte(v.minor) << 8 | byte(v.micro);
}

std::vector<LibftdiBackend::Listing> LibftdiBackend::Scan() {
    std::vector<Listing> out;
    libusb_device** list = nullptr;
    for (const Found& f : Enumerate(usb_, &list)) {
        Listing l;
        l.path = f.path;
        l.vendor = f.desc.idVendor;
        l.product = f.desc.idProduct;
        l.bcd_device = f.desc.bcdDevice;
        l.type = TypeFromBcd(f.desc.bcdDevice, f.desc.iSerialNumber != 0);
        // A converter we may not open, or whose strings do not come, is listed all the same.
        libusb_device_handle* h = nullptr;
        if (libusb_open(f.dev, &h) == 0) {
            l.description = ReadString(h, f.desc.iProduct);
            l.serial = ReadString(h, f.desc.iSerialNumber);
            libusb_close(h);
        }
        out.push_back(std::move(l));
    }
    FreeList(list);
    return out;
}

std::vector<PortInfo> LibftdiBackend::Ports() {
    std::vector<PortInfo> out;
    for (Listing& l : Scan()) out.push_back({std::move(l.serial), std::move(l.path)});
    return out;
}

FT_STATUS LibftdiBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    std::vector<Listing> listing;
    auto count = [&](bool texts) -> DWORD {
        if (texts) {
            listing = Scan();
            return static_cast<DWORD>(listing.size());
        }
        // A count alone opens no converter: no strings are read.
        libusb_device** list = nullptr;
        const auto n = static_cast<DWORD>(Enumerate(usb_, &list).size());
        FreeList(list);
        return n;
    };
    return AnswerListDevices(arg1, arg2, flags, count, [&](DWORD index, char* out) {
        PutListedText(out, flags, listing[index].serial, listing[index].description);
        return FT_OK;
    });
}

void LibftdiBackend::SetOpenError(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_error_ = std::move(text);
}

std::string LibftdiBackend::LastOpenError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_error_;
}

FT_STATUS LibftdiBackend::Open(int index, FT_HANDLE* handle) {
    SetOpenError({});
    if (index < 0) return FT_DEVICE_NOT_FOUND;
    ftdi_context* ftdi = ftdi_new();
    if (!ftdi) {
        SetOpenError("libftdi could not be started");
        return FT_INSUFFICIENT_RESOURCES;
    }
    libusb_device** list = nullptr;
    auto found = Enumerate(ftdi->usb_ctx, &list);
    auto fail = [&](FT_STATUS status, std::string why) {
        FreeList(list);
        ftdi_free(ftdi);
        SetOpenError(std::move(why));
        return status;
    };
    if (static_cast<size_t>(index) >= found.size())
        return fail(FT_DEVICE_NOT_FOUND, "no converter at index " + std::to_string(index));
    const Found& f = found[static_cast<size_t>(index)];
    bool taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken = open_paths_.count(f.path) > 0;
        if (!taken && handle) open_paths_.insert(f.path); // reserved while opening
    }
    if (taken) return fail(FT_DEVICE_NOT_OPENED, "converter " + f.path + " is open already");
    if (!handle) return fail(FT_INVALID_PARAMETER, "no handle to fill");
    auto release_path = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        open_paths_.erase(f.path);
    };
    // Refused while another program uses it, as the vendor library's open is.
    if (std::string why = ConverterInUse(options_.paths, f.path, f.bus, f.address); !why.empty()) {
        release_path();
        return fail(FT_DEVICE_NOT_OPENED, "converter " + f.path + ": " + why);
    }
    // Only the strings are read now: the kernel driver keeps the converter until its
    // first use.
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(f.dev, &h); rc < 0) {
        release_path();
        return fail(FT_DEVICE_NOT_OPENED, OpenFailure(f, rc));
    }
    auto d = std::make_shared<Device>(options_.ring_capacity);
    d->ftdi = ftdi;
    d->dev = libusb_ref_device(f.dev);
    d->path = f.path;
    d->bus = f.bus;
    d->address = f.address;
    d->type = TypeFromBcd(f.desc.bcdDevice, f.desc.iSerialNumber != 0);
    d->id = DWORD(f.desc.idVendor) << 16 | f.desc.idProduct;
    d->description = ReadString(h, f.desc.iProduct);
    d->serial = ReadString(h, f.desc.iSerialNumber);
    d->write_timeout_ms = options_.write_timeout_ms;
    libusb_close(h);
    FreeList(list);

    std::lock_guard<std::mutex> lock(mutex_);
    // Handles are never reused, so a stale one stays invalid.
    uintptr_t handle_value = next_handle_;
    next_handle_ += 0x10;
    handles_[handle_value] = d;
    *handle = reinterpret_cast<FT_HANDLE>(handle_value);
    return FT_OK;
}

FT_STATUS LibftdiBackend::Claim(Device& d) {
    if (d.claimed.load()) return FT_OK;
    std::lock_guard<std::mutex> lock(d.io);
    return ClaimLocked(d);
}

FT_STATUS LibftdiBackend::ClaimLocked(Device& d) {
    if (d.closed) return FT_INVALID_HANDLE;
    if (d.gone) return FT_IO_ERROR;
    if (d.claimed) return FT_OK;
    if (d.refused != FT_OK) return d.refused;
    auto refuse = [&](FT_STATUS status, const std::string& why) {
        d.refused = status;
        const std::string text = "converter " + d.path + ": " + why;
        Trace(text);
        SetOpenError(text);
        return status;
    };
    // A program may have opened its tty since the converter was opened.
    if (std::string why = ConverterInUse(options_.paths, d.path, d.bus, d.address); !why.empty())
        return refuse(FT_DEVICE_NOT_OPENED, why);
    // Detach the kernel's serial driver when claiming, and give the interface back to it
    // when releasing.
    d.ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (ftdi_usb_open_dev(d.ftdi, d.dev) < 0) {
        const std::string why = ftdi_get_error_string(d.ftdi);
        if (!d.Listed()) {
            d.gone = true;
            return FT_IO_ERROR;
        }
        // Another program claimed it since the check (a second copy of the tool, say).
        if (std::string user = ConverterInUse(options_.paths, d.path, d.bus, d.address);
            !user.empty())
            return refuse(FT_DEVICE_NOT_OPENED, user);
        return refuse(FT_DEVICE_NOT_OPENED, why + " (see docs/real-converters.md)");
    }
    if (ftdi_set_latency_timer(d.ftdi, options_.latency_ms) < 0) {
        ftdi_usb_close(d.ftdi);
        return refuse(FT_DEVICE_NOT_OPENED, "the latency timer could not be set");
    }
    d.packet = d.ftdi->max_packet_size > 2 ? d.ftdi->max_packet_size : 64;
    try {
        d.reader = std::thread([dev = &d] { dev->ReadLoop(); });
    } catch (const std::system_error&) {
        ftdi_usb_close(d.ftdi);
        return refuse(FT_INSUFFICIENT_RESOURCES, "no thread could be started");
    }
    d.claimed = true;
    return FT_OK;
}

FT_STATUS LibftdiBackend::Presence(Device& d) {
    if (d.claimed.load()) return d.gone ? FT_IO_ERROR : FT_OK;
    std::lock_guard<std::mutex> lock(d.io);
    if (d.closed) return FT_INVALID_HANDLE;
    if (d.gone) return FT_IO_ERROR;
    if (!d.claimed && !d.Listed()) d.gone = true;
    return d.gone ? FT_IO_ERROR : FT_OK;
}

std::shared_ptr<LibftdiBackend::Device> LibftdiBackend::Find(FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    return it == handles_.end() ? nullptr : it->second;
}

FT_STATUS LibftdiBackend::Enter(FT_HANDLE handle, FT_STATUS checked, std::shared_ptr<Device>& d,
                                std::unique_lock<std::mutex>* io) {
    d = Find(handle);
    if (!d) return FT_INVALID_HANDLE;
    if (io) {
        *io = std::unique_lock<std::mutex>(d->io);
        if (d->closed) return FT_INVALID_HANDLE;
    }
    if (d->gone) return FT_IO_ERROR;
    if (checked != FT_OK) return checked;
    return io ? ClaimLocked(*d) : Claim(*d);
}

FT_STATUS LibftdiBackend::Close(FT_HANDLE handle) {
    std::shared_ptr<Device> d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == handles_.end()) return FT_INVALID_HANDLE;
        d = it->second;
        handles_.erase(it);
    }
    FT_STATUS st = d->Shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    open_paths_.erase(d->path);
    return st;
}

FT_STATUS LibftdiBackend::Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) {
    if (returned) *returned = 0;
    std::shared_ptr<Device> d;
    if (FT_STATUS st = Enter(handle, buffer && returned ? FT_OK : FT_INVALID_PARAMETER, d);
        st != FT_OK)
        return st;
    {
        std::lock_guard<std::mutex> lock(d->ring_mutex);
        *returned = static_cast<DWORD>(d->ring.Pop(static_cast<uint8_t*>(buffer), to_read));
    }
    d->ring_cv.notify_all();
    return FT_OK;
}

FT_STATUS LibftdiBackend::GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    std::shared_ptr<Device> d;
    if (FT_STATUS st = Enter(handle, rx_bytes ? FT_OK : FT_INVALID_PARAMETER, d); st != FT_OK)
        return st;
    std::lock_guard<std::mutex> lock(d->ring_mutex);
    *rx_bytes = static_cast<DWORD>(d->ring.Size());
    return FT_OK;
}

FT_STATUS LibftdiBackend::RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) {
    // Waiting for input is a use: the reader starts with the claim.
    std::shared_ptr<Device> d;
    if (FT_STATUS st = Enter(handle, ms ? FT_OK : FT_INVALID_PARAMETER, d); st != FT_OK) return st;
    std::lock_guard<std::mutex> lock(d->ring_mutex);
    // The reader notifies every arrival.
    *ms = d->ring.Size() != known ? 0 : platform::kWaitForever;
    return FT_OK;
}

FT_STATUS LibftdiBackend::WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) {
    DWORD quiet = 0;
    FT_STATUS st = RxQuietMs(handle, known, &quiet);
    if (st != FT_OK) return st;
    if (quiet > 0) platform::WaitFor(seen, ms);
    return FT_OK;
}

FT_STATUS LibftdiBackend::WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) {
    std::shared_ptr<Device> d;
    if (FT_STATUS st = Enter(handle, FT_OK, d); st != FT_OK) return st;
    {
        // Set under the lock the reader pushes under: either it sees the request, or
        // this sees what it pushed.
        std::lock_guard<std::mutex> lock(d->ring_mutex);
        if (d->ring.Size() >= bytes) return FT_OK;
        d->batch_bytes = std::max<size_t>(bytes, 1);
    }
    platform::WaitForRequest(seen, ms);
    std::lock_guard<std::mutex> lock(d->ring_mutex);
    d->batch_bytes = 0;
    return FT_OK;
}

FT_STATUS LibftdiBackend::Write(FT_HANDLE handle, const void* buffer, DWORD to_write,
                                DWORD* written) {
    if (written) *written = 0;
    std::shared_ptr<Device> d;
    std::unique_lock<std::mutex> io;
    if (FT_STATUS st = Enter(handle, buffer && written ? FT_OK : FT_INVALID_PARAMETER, d, &io);
        st != FT_OK)
        return st;
    // Straight bulk transfers rather than ftdi_write_data, so that a write cut short
    // still reports what went out.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(buffer));
    DWORD done = 0;
    while (done < to_write) {
        int chunk = static_cast<int>(std::min<DWORD>(to_write - done, kWriteChunk));
        int sent = 0;
        int rc = libusb_bulk_transfer(d->ftdi->usb_dev, static_cast<unsigned char>(d->ftdi->in_ep),
                                      bytes + done, chunk, &sent, d->write_timeout_ms);
        done += static_cast<DWORD>(std::clamp(sent, 0, chunk));
        *written = done;
        if (rc == LIBUSB_ERROR_TIMEOUT) return FT_OK; // as the vendor's write time-out
        if (rc == LIBUSB_ERROR_NO_DEVICE) d->gone = true;
        if (rc < 0) return FT_IO_ERROR;
        if (sent <= 0) break;
    }
    return FT_OK;
}

FT_STATUS LibftdiBackend::SetBaudRate(FT_HANDLE handle, ULONG baud) {
    // A rate out of the chip's reach is refused with FT_IO_ERROR and nothing is sent, as
    // the vendor's library does.
    const FT_STATUS reach = baud == 0 || baud > 12000000 ? FT_IO_ERROR : FT_OK;
    std::shared_ptr<Device> d;
    std::unique_lock<std::mutex> io;
    if (FT_STATUS st = Enter(handle, reach, d, &io); st != FT_OK) return st;
    return ftdi_set_baudrate(d->ftdi, static_cast<int>(baud)) < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS LibftdiBackend::SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length,
                                                 UCHAR stop_bits, UCHAR parity) {
    std::shared_ptr<Device> d;
    std::unique_lock<std::mutex> io;
    if (FT_STATUS st = Enter(handle, FT_OK, d, &io); st != FT_OK) return st;
    // Passed on as they come, as the vendor's library does: the chip decides what it
    // takes, and a setting it refuses gives FT_IO_ERROR.
    const auto value = static_cast<uint16_t>(word_length | parity << 8 | stop_bits << 11);
    return d->Request(SIO_SET_DATA_REQUEST, value, 0) < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS LibftdiBackend::SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) {
    std::shared_ptr<Device> d;
    std::unique_lock<std::mutex> io;
    if (FT_STATUS st = Enter(handle, FT_OK, d, &io); st != FT_OK) return st;
    // As the vendor's library sends it: the flow bits as they come (the low byte of the
    // index names the port), the characters only with XON/XOFF alone, and RTS or DTR
    // raised with the handshake that uses it.
    const auto bits = static_cast<uint16_t>(flow & 0xFF00);
    const uint16_t chars = flow == FT_FLOW_XON_XOFF ? uint16_t(xoff << 8 | xon) : 0;
    if (d->Request(SIO_SET_FLOW_CTRL_REQUEST, chars, bits) < 0) return FT_IO_ERROR;
    int rc = 0;
    if (flow == FT_FLOW_RTS_CTS) rc = ftdi_setrts(d->ftdi, 1);
    if (flow == FT_FLOW_DTR_DSR) rc = ftdi_setdtr(d->ftdi, 1);
    return rc < 0 ? FT_IO_ERROR : FT_OK;
}

FT_STATUS LibftdiBackend::Purge(FT_HANDLE handle, ULONG mask) {
    std::shared_ptr<Device> d;
    std::unique_lock<std::mutex> io;
    if (FT_STATUS st = Enter(handle, FT_OK, d, &io); st != FT_OK) return st;
    // The reset request with the values the vendor's library sends: 1 empties the chip's
    // buffer towards the host, 2 the one towards the serial line. (libftdi's
    // ftdi_tciflush and ftdi_tcoflush send them the other way round.) Other bits of the
    // mask are passed over, as there.
    auto reset = [&](uint16_t value) { return d->Request(SIO_RESET_REQUEST, value, 0); };
    if (mask & FT_PURGE_RX) {
        // The chip's buffer first, then ours, so nothing older than the purge survives.
        if (reset(1) < 0) return FT_IO_ERROR;
        {
            std::lock_guard<std::mutex> ring_lock(d->ring_mutex);
            ++d->purges;
            d->ring.Clear();
        }
        d->ring_cv.notify_all();
    }
    // Writes leave only when the chip has taken them, so only the chip holds TX data.
    if ((mask & FT_PURGE_TX) && reset(2) < 0) return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS LibftdiBackend::GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                        char* description, void* /*dummy*/) {
    auto d = Find(handle);
    if (!d) return FT_INVALID_HANDLE;
    // Serves as a presence check: a device that went away no longer answers. It claims
    // nothing, so a scan passes over a converter of another type without touching it. The
    // vendor's library gives FT_OTHER_ERROR for a converter that is gone, where its other
    // calls give FT_IO_ERROR.
    if (FT_STATUS st = Presence(*d); st != FT_OK) return st == FT_IO_ERROR ? FT_OTHER_ERROR : st;
    if (type) *type = d->type;
    if (id) *id = d->id;
    // The caller's buffers are 16 and 64 bytes; they are filled whole, zeros after the text.
    if (serial) {
        std::memset(serial, 0, kSerialSize);
        CopyString(serial, kSerialSize, d->serial);
    }
    if (description) {
        std::memset(description, 0, kDescriptionSize);
        CopyString(description, kDescriptionSize, d->description);
    }
    return FT_OK;
}

FT_STATUS LibftdiBackend::GetDriverVersion(FT_HANDLE handle, DWORD* version) {
    auto d = Find(handle);
    if (!d) return FT_INVALID_HANDLE;
    // The library's version: given whether or not the converter is still there.
    if (!version) return FT_INVALID_PARAMETER;
    *version = LibraryVersion();
    return FT_OK;
}

} // namespace d2xx

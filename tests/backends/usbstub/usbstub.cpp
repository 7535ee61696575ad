// The libusb-1.0 calls that libftdi and the libftdi backend make, served by modelled
// FTDI chips. Only synchronous transfers are modelled; the asynchronous calls exist so
// that libftdi links, and report that they are not supported.
#include "tests/backends/usbstub/usbstub.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x02
// endpoint 2 away from it. The configuration descriptor reports the same two that
// libusb_bulk_transfer accepts.
constexpr uint8_t kInEndpoint = 0x81;
constexpr uint8_t kOutEndpoint = 0x02;
// The two bytes in front of every bulk IN packet: modem status, then line status
// (transmitter empty).
constexpr uint8_t kModemStatus = 0x01;
constexpr uint8_t kLineStatus = 0x60;

// One modelled converter. The registry and every libusb_device share it, so it outlives Unplug for
// as long as a handle is open. Plug sets id, model, address and tty before publishing it, and they
// are read without a lock afterwards; the mutex guards the rest.
struct Chip {
    int id = 0;
    usbstub::DeviceModel model;
    uint8_t address = 0;
    int tty = 0; // ttyUSBn

    std::mutex mutex;
    // Wakes a BulkIn that is waiting, after injected bytes, an unplug or a control request.
    std::condition_variable changed;
    bool present = true;
    // A chip starts out bound to the kernel's serial driver, so it has a tty until something
    // detaches it.
    bool kernel_driver = true;
    // At most one of this and claimed_elsewhere is set: each way of claiming refuses when the
    // other holds the chip.
    libusb_device_handle* claimed_by = nullptr;
    int claimed_elsewhere = 0; // pid of another program that claimed it, or 0
    int open_handles = 0;
    // The size limit model.rx_fifo is applied when pulling from the wire; Inject appends without
    // looking at it.
    std::deque<uint8_t> fifo; // serial side -> host
    // Start of the running latency period, set again by each packet sent and by claiming.
    Clock::time_point last_packet = Clock::now();
    // Holds the line settings and counters. GetState overlays the presence, claim and buffer
    // fields with the live values above.
    usbstub::State state;
    std::vector<usbstub::Control> controls;
    std::vector<uint8_t> host_written;
    // Callbacks to the far end. They are copied under the lock and called without it, so they may
    // call back into this stub.
    usbstub::Wire wire;
    std::function<void()> before_open;  // once, before the host's next open
    std::function<void()> before_claim; // once, before the host's next claim
};

// Takes the chip's one-shot hook, to run with no lock held.
std::function<void()> TakeHook(Chip& chip, std::function<void()> Chip::*hook) {
    std::lock_guard<std::mutex> lock(chip.mutex);
    // Emptying the member while taking it makes the hook run once. The caller runs it after this
    // lock is gone, because a hook may well call Unplug or ClaimElsewhere, which take the same
    // mutex.
    return std::exchange(chip.*hook, nullptr);
}

// Guards the chips, the ids, the programs, the file settings and the reference counts of devices.
// Where both locks are held, this one is taken before a chip's mutex; code that starts with a
// chip's mutex must let go of it first.
std::mutex registry_mutex;
// Ordered by id, which rises with each Plug, so device lists come out in plug order.
std::map<int, std::shared_ptr<Chip>> chips;
// Not reused: a converter plugged in again is a new chip with a new id.
int next_id = 1;

// Programs that use a chip, by pid; under registry_mutex.
struct Program {
    std::string name;
    int chip = 0;
    bool usb = false; // claimed it through USB; else holds its tty
};
// One entry per pid, so a second hold or claim by the same pid replaces the first entry.
std::map<int, Program> programs;
// While empty, no files are written and only the programs are kept up to date.
std::string file_root;
// The process directories written last time, so that Settle removes just its own and leaves others
// under the root alone.
std::set<int> pids_written;

// Gives null for an unknown or unplugged id. The shared pointer keeps the chip alive after the
// registry lock is released, so callers can then take the chip's mutex without holding both.
std::shared_ptr<Chip> FindChip(int id) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = chips.find(id);
    return it == chips.end() ? nullptr : it->second;
}

// Of the two models made below, the FT232H (0x0900) is one of these and the FT230X (0x1000) is
// not. DecodeBaud reads the index differently for them.
bool IsHighSpeedType(uint16_t bcd) {
    return bcd == 0x0700 || bcd == 0x0800 || bcd == 0x0900;
}

// The name Linux gives the device in sysfs: bus 1 with ports 1 and 4 gives "1-1.4".
std::string UsbPath(const usbstub::DeviceModel& model) {
    std::string path = std::to_string(model.bus);
    for (size_t i = 0; i < model.ports.size(); ++i)
        path += (i == 0 ? "-" : ".") + std::to_string(model.ports[i]);
    return path;
}

// Bus 1 and address 2 give /dev/bus/usb/001/002. Both fields are fixed after Plug, so no lock is
// needed.
std::string NodeOf(const Chip& chip) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(chip.model.bus),
                  unsigned(chip.address));
    return node;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The link may dangle: its target need not exist under the root. An existing link would make this
// throw, which is why Settle clears the devices tree first.
void Link(const std::string& target, const std::filesystem::path& at) {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_directory_symlink(target, at);
}

// Brings the programs and the files in line with the chips, after any change: a
// program whose tty went away with the kernel driver has lost it. Takes the registry
// lock, then each chip's; call it with neither held.
void Settle() {
    namespace fs = std::filesystem;
    // Held to the end, so two changes at once cannot mix their files.
    std::lock_guard<std::mutex> registry(registry_mutex);
    for (auto it = programs.begin(); it != programs.end();) {
        auto chip = chips.find(it->second.chip);
        bool lost = chip == chips.end();
        // Only tty holders can lose their hold this way; a program that claimed through USB is
        // what detached the driver.
        if (!lost && !it->second.usb) {
            std::lock_guard<std::mutex> lock(chip->second->mutex);
            if (!chip->second->kernel_driver) {
                // Counted once for each program, since the entry is erased right after.
                ++chip->second->state.hangups;
                lost = true;
            }
        }
        it = lost ? programs.erase(it) : std::next(it);
    }
    if (file_root.empty()) return;
    const fs::path root(file_root);
    const fs::path devices = root / "sys/bus/usb/devices";
    // The tree is rebuilt from nothing, so unplugged chips and old driver links leave no trace.
    fs::remove_all(devices);
    fs::create_directories(devices);
    std::map<int, std::string> nodes; // chip id -> the node a program holds
    for (auto& [id, chip] : chips) {
        std::lock_guard<std::mutex> lock(chip->mutex);
        const std::string path = UsbPath(chip->model);
        // Each bus has 128 minor numbers and addresses start at 1: bus 1, address 2 gives 189:1,
        // and bus 2, address 3 gives 189:130.
        const int minor = (chip->model.bus - 1) * 128 + chip->address - 1;
        WriteFile(devices / path / "dev", "189:" + std::to_string(minor) + "\n");
        char ids[8];
        std::snprintf(ids, sizeof ids, "%04x\n", unsigned(chip->model.vendor));
        WriteFile(devices / path / "idVendor", ids);
        std::snprintf(ids, sizeof ids, "%04x\n", unsigned(chip->model.product));
        WriteFile(devices / path / "idProduct", ids);
        WriteFile(devices / path / "busnum", std::to_string(chip->model.bus) + "\n");
        WriteFile(devices / path / "devnum", std::to_string(chip->address) + "\n");
        // A chip without a serial gets no file at all, in step with its device descriptor, which
        // then has 0 as the serial's string index.
        if (!chip->model.serial.empty())
            WriteFile(devices / path / "serial", chip->model.serial + "\n");
        // Configuration 1, interface 0, for example "1-1:1.0".
        const fs::path interface = devices / (path + ":1.0");
        fs::create_directories(interface);
        const std::string tty = "ttyUSB" + std::to_string(chip->tty);
        // A bound kernel driver gives a driver link and a tty directory, a claim gives a usbfs
        // link, and a chip that is detached but unclaimed gets neither.
        if (chip->kernel_driver) {
            Link("../../../../bus/usb/drivers/ftdi_sio", interface / "driver");
            WriteFile(interface / tty / "tty" / tty / "dev",
                      "188:" + std::to_string(chip->tty) + "\n");
        } else if (chip->claimed_by || chip->claimed_elsewhere) {
            Link("../../../../bus/usb/drivers/usbfs", interface / "driver");
        }
        nodes[id] = chip->claimed_elsewhere ? NodeOf(*chip) : "/dev/" + tty;
    }
    // Removed before the new ones are written, so the directory of a program that has ended goes
    // away.
    for (int pid : pids_written) fs::remove_all(root / "proc" / std::to_string(pid));
    pids_written.clear();
    for (const auto& [pid, program] : programs) {
        const fs::path dir = root / "proc" / std::to_string(pid);
        WriteFile(dir / "comm", program.name + "\n");
        fs::create_directories(dir / "fd");
        // Makes the program look as if it had the node open as descriptor 3. Programs whose chip
        // is gone were erased above under the same lock, so each one left has an entry in nodes.
        fs::create_symlink(nodes[program.chip], dir / "fd" / "3");
        pids_written.insert(pid);
    }
}

} // namespace

struct libusb_context {
    int unused = 0;
};

// What a device list hands out. Every list makes new objects, so two pointers can stand for the
// same chip. The count is guarded by registry_mutex, and the last unref deletes the object.
struct libusb_device {
    std::shared_ptr<Chip> chip;
    int refs = 1;
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    // Lets claiming detach the kernel driver instead of failing as busy, and makes releasing bind
    // it again.
    bool auto_detach = false;
    bool reattach = false; // the kernel driver was detached by claiming
};

namespace {

libusb_context default_context;

// Valid while the handle is open, because the handle's reference keeps the device and with it the
// chip.
Chip& ChipOf(libusb_device_handle* h) {
    return *h->device->chip;
}

// Takes what the far end has ready, up to the room left in the chip buffer. Runs the
// wire without the chip lock held; the lock is held on entry and on return.
void PullFromWire(Chip& chip, std::unique_lock<std::mutex>& lock) {
    // Returns without letting go of the lock when there is no far end or no room.
    if (!chip.wire.pull || chip.fifo.size() >= chip.model.rx_fifo) return;
    size_t room = chip.model.rx_fifo - chip.fifo.size();
    // Copied because SetWire may replace the wire while the lock is released.
    auto pull = chip.wire.pull;
    lock.unlock();
    std::vector<uint8_t> bytes(room);
    // The far end's answer is capped at what was asked for, so a larger number cannot read past
    // the vector.
    size_t got = std::min(room, pull(bytes.data(), room));
    lock.lock();
    // The chip may have been unplugged meanwhile; the bytes are then dropped and BulkIn finds out
    // for itself.
    if (chip.present) chip.fifo.insert(chip.fifo.end(), bytes.begin(), bytes.begin() + got);
}

// One packet: status bytes and up to max_packet - 2 bytes from the buffer.
size_t TakePacket(Chip& chip, unsigned char* out, size_t room) {
    // Needs a room of at least 2, which BulkIn ensures by asking only when a whole packet fits.
    // With 64-byte packets and 100 bytes held, the first call carries 62 and returns 64, the next
    // carries 38 and returns 40.
    size_t payload = std::min({chip.fifo.size(), size_t(chip.model.max_packet) - 2, room - 2});
    out[0] = kModemStatus;
    out[1] = kLineStatus;
    std::copy_n(chip.fifo.begin(), payload, out + 2);
    chip.fifo.erase(chip.fifo.begin(), chip.fifo.begin() + static_cast<std::ptrdiff_t>(payload));
    chip.last_packet = Clock::now();
    return payload + 2;
}

// The chip answers IN tokens with a full packet as soon as it has one, and otherwise
// with what it holds (perhaps only the status bytes) once the latency timer, restarted
// by each packet sent, runs out. A short packet ends the transfer.
int BulkIn(libusb_device_handle* h, unsigned char* data, int length, int* transferred,
           unsigned int timeout) {
    Chip& chip = ChipOf(h);
    std::unique_lock<std::mutex> lock(chip.mutex);
    const size_t packet = chip.model.max_packet;
    // A timeout of 0 means no limit, as in libusb.
    const auto deadline =
        timeout ? Clock::now() + std::chrono::milliseconds(timeout) : Clock::time_point::max();
    size_t done = 0;
    // A transfer is counted at its first packet, so one that times out with nothing does not show
    // in in_transfers.
    bool counted = false;
    while (true) {
        // Looked at on every turn, since both pulling from the wire and waiting release the lock.
        if (!chip.present) {
            *transferred = static_cast<int>(done);
            return LIBUSB_ERROR_NO_DEVICE;
        }
        size_t room = static_cast<size_t>(length) - done;
        // A packet is only taken when all of it fits. A request for 100 bytes with 64-byte packets
        // ends after one full packet, and a request smaller than a packet succeeds at once with 0
        // bytes.
        if (room < packet) break;
        PullFromWire(chip, lock);
        // Back to the top, which reports the missing device together with the bytes already
        // delivered.
        if (!chip.present) continue;
        auto now = Clock::now();
        auto latency = std::chrono::milliseconds(chip.state.latency_ms);
        // Full is counted in payload: 62 bytes fill a 64-byte packet once the two status bytes are
        // added.
        bool full = chip.fifo.size() >= packet - 2;
        // With status_when_idle, a partial or empty packet goes out when the latency has passed.
        // Without it, any byte goes out at once and an idle chip sends nothing, so the read runs
        // into its timeout.
        bool due =
            chip.model.status_when_idle ? now - chip.last_packet >= latency : !chip.fifo.empty();
        if (full || due) {
            if (!counted) ++chip.state.in_transfers;
            counted = true;
            size_t n = TakePacket(chip, data + done, room);
            done += n;
            // A full packet does not end the transfer. If exactly 62 bytes were held, another
            // packet must follow, perhaps with status alone.
            if (n < packet) {
                // Counts only transfers that brought nothing but status; two status bytes after a
                // full packet make done 66 and are not counted.
                if (n == 2 && done == 2) ++chip.state.status_only;
                break;
            }
            continue;
        }
        // Tested after trying to send, so data that is ready at the deadline is still delivered.
        if (now >= deadline) {
            *transferred = static_cast<int>(done);
            return LIBUSB_ERROR_TIMEOUT;
        }
        // The far end has no means of waking this wait, so its pull is tried again at least every
        // 250 microseconds.
        auto wake =
            std::min({chip.last_packet + latency, deadline, now + std::chrono::microseconds(250)});
        chip.changed.wait_until(lock, wake);
    }
    *transferred = static_cast<int>(done);
    return 0;
}

// Records the bytes, then hands them to the far end in the caller's thread. There is no buffer to
// fill, so a write to a chip that is present takes everything.
int BulkOut(libusb_device_handle* h, const unsigned char* data, int length, int* transferred) {
    Chip& chip = ChipOf(h);
    std::unique_lock<std::mutex> lock(chip.mutex);
    *transferred = 0;
    if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
    chip.host_written.insert(chip.host_written.end(), data, data + length);
    auto write = chip.wire.write;
    // Released first, because the far end may answer at once with Inject, which takes this lock.
    lock.unlock();
    if (write && length > 0) write(data, static_cast<size_t>(length));
    *transferred = length;
    return 0;
}

// SIO requests, as the chip's vendor interface defines them.
enum : uint8_t {
    kReset = 0x00,
    kModemCtrl = 0x01,
    kSetFlowCtrl = 0x02,
    kSetBaudRate = 0x03,
    kSetData = 0x04,
    kPollModemStatus = 0x05,
    kSetEventChar = 0x06,
    kSetErrorChar = 0x07,
    kSetLatencyTimer = 0x09,
    kGetLatencyTimer = 0x0A,
    kSetBitmode = 0x0B,
    kReadPins = 0x0C,
};

// Called with the chip's lock held. Gives the number of bytes put into data, or a libusb error;
// LIBUSB_ERROR_PIPE stands for a request the chip stalls.
int VendorControl(Chip& chip, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  unsigned char* data, uint16_t length) {
    // Logged before any check, so refused requests appear in Controls as well.
    chip.controls.push_back({type, request, value, index});
    bool in = type & LIBUSB_ENDPOINT_IN;
    switch (request) {
    case kReset:
        // 0 resets the chip's buffers, 1 empties the one towards the host, 2 the one
        // towards the serial line (nothing is held there in this model). The vendor's
        // library sends 1 for FT_PURGE_RX and 2 for FT_PURGE_TX, and QEMU's FT232BM
        // model empties its buffer towards the host on 1.
        if (value == 0 || value == 1) chip.fifo.clear();
        return 0;
    // Accepted and logged, with no effect on the model.
    case kModemCtrl:
    case kSetEventChar:
    case kSetErrorChar:
    case kSetBitmode:
        return 0;
    case kSetFlowCtrl:
        // The mode is in the index's high byte; the low byte is dropped. The value holds both
        // characters: 0x1311 gives XON 0x11 and XOFF 0x13.
        chip.state.flow = index & 0xFF00;
        chip.state.xon = value & 0xFF;
        chip.state.xoff = value >> 8;
        return 0;
    case kSetBaudRate:
        chip.state.baud = usbstub::DecodeBaud(chip.model.bcd_device, value, index);
        return 0;
    case kSetData:
        // Such a chip refuses parity codes above 2 and any value with bit 11 set, the low bit of
        // the stop bits code. The settings in force stay as they were.
        if (chip.model.refuses_unusual_lines && (((value >> 8) & 0x7) > 2 || (value & 0x0800)))
            return LIBUSB_ERROR_PIPE;
        // The value packs three fields: 0x1108 is 8 data bits, parity code 1 and stop bits code 2.
        chip.state.data_bits = value & 0xFF;
        chip.state.parity = (value >> 8) & 0x7;
        chip.state.stop_bits = (value >> 11) & 0x3;
        return 0;
    case kSetLatencyTimer:
        // Zero is refused and the earlier latency stays.
        if ((value & 0xFF) == 0) return LIBUSB_ERROR_PIPE;
        chip.state.latency_ms = value & 0xFF;
        return 0;
    case kPollModemStatus:
        if (!in || length < 2) return LIBUSB_ERROR_PIPE;
        data[0] = kModemStatus;
        data[1] = kLineStatus;
        return 2;
    case kGetLatencyTimer:
        if (!in || length < 1) return LIBUSB_ERROR_PIPE;
        data[0] = chip.state.latency_ms;
        return 1;
    case kReadPins:
        if (!in || length < 1) return LIBUSB_ERROR_PIPE;
        data[0] = 0;
        return 1;
    default:
        return LIBUSB_ERROR_PIPE;
    }
}

} // namespace

namespace usbstub {

// Packets of 64 bytes carry up to 62 bytes of data; the FT232H below, with 512, carries up to 510.
// Fields not set here keep the defaults of DeviceModel.
DeviceModel FT230X(uint8_t bus, std::vector<uint8_t> ports, std::string serial) {
    DeviceModel s;
    s.product = 0x6015;
    s.bcd_device = 0x1000;
    s.bus = bus;
    s.ports = std::move(ports);
    s.product_name = "FT230X Basic UART";
    s.serial = std::move(serial);
    s.max_packet = 64;
    s.rx_fifo = 512;
    return s;
}

DeviceModel FT232H(uint8_t bus, std::vector<uint8_t> ports, std::string serial) {
    DeviceModel s;
    s.product = 0x6014;
    s.bcd_device = 0x0900;
    s.bus = bus;
    s.ports = std::move(ports);
    s.product_name = "Single RS232-HS";
    s.serial = std::move(serial);
    s.max_packet = 512;
    s.rx_fifo = 1024;
    return s;
}

namespace {

// Arrivals and removals, handed to the callbacks by the thread that handles events, as
// libusb does.
struct Hotplug {
    // Separate from the registry and chip locks, and not held while callbacks run, so a callback
    // may call the stub or libusb.
    std::mutex mutex;
    std::condition_variable cv;
    struct Callback {
        libusb_hotplug_callback_fn fn;
        void* user;
        int events;
    };
    std::map<int, Callback> callbacks;
    int next_handle = 1;
    std::deque<libusb_hotplug_event> pending;
    // Stays set until the next event call consumes it, so an interrupt that comes before the wait
    // is not lost.
    bool interrupted = false;
    // Threads now waiting for events; a test can read it through BlockedInEvents.
    int blocked = 0;
    uint64_t handled = 0;
};

Hotplug& HotplugState() {
    // Not destroyed at exit, so a thread still waiting for events then does not lose its mutex.
    static Hotplug* state = new Hotplug;
    return *state;
}

void Announce(libusb_hotplug_event event) {
    Hotplug& h = HotplugState();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        // With nobody registered the event is dropped, so a later callback is not told of old
        // changes.
        if (h.callbacks.empty()) return;
        h.pending.push_back(event);
    }
    h.cv.notify_all();
}

} // namespace

int BlockedInEvents() {
    Hotplug& h = HotplugState();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.blocked;
}

// A call is counted when its wait ends, before its callbacks run, so a higher number does not show
// that they have finished.
uint64_t EventsHandled() {
    Hotplug& h = HotplugState();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.handled;
}

int Plug(const DeviceModel& model) {
    auto chip = std::make_shared<Chip>();
    chip->model = model;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        chip->id = next_id++;
        // Stays within the valid USB addresses 1 to 127: id 1 gets 2, id 126 gets 127 and id 127
        // gets 1.
        chip->address = static_cast<uint8_t>(1 + chip->id % 127);
        // The chip takes the lowest free tty number: with ttyUSB0 and ttyUSB2 in use it becomes
        // ttyUSB1.
        std::set<int> used;
        for (auto& [id, other] : chips) used.insert(other->tty);
        while (used.count(chip->tty)) ++chip->tty;
        chip->state.present = true;
        chips[chip->id] = chip;
    }
    // Outside the registry lock, which Settle takes itself, and before the announcement, so the
    // files are in place when a callback looks at them.
    Settle();
    Announce(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return chip->id;
}

void Unplug(int id) {
    auto chip = FindChip(id);
    if (!chip) return;
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        // Marked absent and woken first, so a blocked read returns with no device. Only then does
        // the chip leave the registry, the files follow, and the callbacks are told last. Open
        // handles keep the object itself.
        chip->present = false;
        chip->fifo.clear();
    }
    chip->changed.notify_all();
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        chips.erase(id);
    }
    Settle();
    Announce(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
}

void Reset() {
    // Ids are collected first because Unplug takes the registry lock and erases from the map being
    // walked. Registered callbacks stay, and the id counter goes on.
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (auto& [id, chip] : chips) ids.push_back(id);
    }
    for (int id : ids) Unplug(id);
    std::lock_guard<std::mutex> lock(registry_mutex);
    programs.clear();
}

// Taking the driver away also ends the hold of programs on the tty, through Settle. Claims are
// neither checked nor changed.
void SetKernelDriver(int id, bool bound) {
    auto chip = FindChip(id);
    if (!chip) return;
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->kernel_driver = bound;
    }
    Settle();
}

// A read or write already under way finishes with its copy of the old wire.
void SetWire(int id, Wire wire) {
    auto chip = FindChip(id);
    if (!chip) return;
    std::lock_guard<std::mutex> lock(chip->mutex);
    chip->wire = std::move(wire);
}

// Puts bytes into the buffer as if they had come from the serial side, and wakes a waiting read.
void Inject(int id, const std::vector<uint8_t>& bytes) {
    auto chip = FindChip(id);
    if (!chip) return;
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->fifo.insert(chip->fifo.end(), bytes.begin(), bytes.end());
    }
    chip->changed.notify_all();
}

// An unknown or unplugged id gives a default State, so counters have to be read before Unplug.
State GetState(int id) {
    auto chip = FindChip(id);
    if (!chip) return State{};
    std::lock_guard<std::mutex> lock(chip->mutex);
    State s = chip->state;
    s.present = chip->present;
    s.kernel_driver = chip->kernel_driver;
    s.claimed = chip->claimed_by != nullptr;
    s.open_handles = chip->open_handles;
    s.rx_fifo_bytes = chip->fifo.size();
    return s;
}

std::vector<Control> Controls(int id) {
    auto chip = FindChip(id);
    if (!chip) return {};
    std::lock_guard<std::mutex> lock(chip->mutex);
    return chip->controls;
}

void ClearControls(int id) {
    auto chip = FindChip(id);
    if (!chip) return;
    std::lock_guard<std::mutex> lock(chip->mutex);
    chip->controls.clear();
}

// Everything written since the chip was plugged in, as a copy; an unknown id gives an empty one.
std::vector<uint8_t> HostWritten(int id) {
    auto chip = FindChip(id);
    if (!chip) return {};
    std::lock_guard<std::mutex> lock(chip->mutex);
    return chip->host_written;
}

uint32_t DecodeBaud(uint16_t bcd_device, uint16_t value, uint16_t index) {
    // Eighths of the divisor for each sub-integer code.
    static const uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    bool high = IsHighSpeedType(bcd_device);
    // The sub-integer code has three bits: two on top of the value and the third in the index, at
    // bit 8 for high-speed types and bit 0 for the others.
    uint32_t code_high = high ? (index >> 8) & 1 : index & 1;
    // High-speed types use the 12 MHz clock only when bit 9 of the index is set.
    uint32_t clock = (high && (index & 0x0200)) ? 12000000 : 3000000;
    uint32_t integer = value & 0x3FFF;
    uint32_t code = (value >> 14) | code_high << 2;
    // Value 0x4138 with index 0 is integer 312 and code 1, a half: 2500 eighths, and 3000000 * 8 /
    // 2500 is 9600 baud.
    uint32_t eighths = integer * 8 + kEighths[code];
    // Divisors 0 and 1 are special cases: they give 3000000 and 2000000 baud on the 3 MHz clock.
    // The first also keeps the division below from dividing by zero.
    if (integer == 0 && code == 0) eighths = 8;  // clock / 1
    if (integer == 1 && code == 0) eighths = 12; // clock / 1.5
    // Adding half the divisor rounds to the nearest rate: a divisor of 26 is 208 eighths and gives
    // 115385.
    return static_cast<uint32_t>((uint64_t(clock) * 8 + eighths / 2) / eighths);
}

bool IsStub() {
    return true;
}

void SetFileRoot(const std::string& root) {
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        file_root = root;
        // These belong to the old root, whose files are left as they are; Settle then writes
        // everything under the new one.
        pids_written.clear();
    }
    Settle();
}

// Gives the name even while the kernel driver is detached, and an empty string for an unknown id.
std::string TtyName(int id) {
    auto chip = FindChip(id);
    return chip ? "ttyUSB" + std::to_string(chip->tty) : std::string();
}

std::string UsbNode(int id) {
    auto chip = FindChip(id);
    return chip ? NodeOf(*chip) : std::string();
}

// Fails when the driver is detached, since there is then no tty to hold. The two locks are taken
// one after the other, not nested, to keep to the order Settle uses.
bool HoldTty(int id, int pid, const std::string& program) {
    auto chip = FindChip(id);
    if (!chip) return false;
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        if (!chip->kernel_driver) return false;
    }
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        programs[pid] = {program, id, false};
    }
    Settle();
    return true;
}

bool ClaimElsewhere(int id, int pid, const std::string& program) {
    auto chip = FindChip(id);
    if (!chip) return false;
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        if (chip->claimed_by || chip->claimed_elsewhere) return false;
        // The pid doubles as the mark of the claim, so it must not be 0.
        chip->claimed_elsewhere = pid;
        // Counted only if a driver was bound. A program holding the tty then loses it in Settle.
        if (chip->kernel_driver) ++chip->state.detaches;
        chip->kernel_driver = false;
    }
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        programs[pid] = {program, id, true};
    }
    Settle();
    return true;
}

// Replaces a hook that has not run yet; an unknown id is ignored.
void BeforeNextOpen(int id, std::function<void()> hook) {
    if (auto chip = FindChip(id)) {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->before_open = std::move(hook);
    }
}

void BeforeNextClaim(int id, std::function<void()> hook) {
    if (auto chip = FindChip(id)) {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->before_claim = std::move(hook);
    }
}

void EndProcess(int pid) {
    Program program;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto it = programs.find(pid);
        if (it == programs.end()) return;
        program = it->second;
        programs.erase(it);
    }
    // Only a program that claimed through USB gives the chip back, and the kernel driver is bound
    // again. For a tty holder, erasing the entry is enough.
    if (auto chip = FindChip(program.chip); chip && program.usb) {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->claimed_elsewhere = 0;
        chip->kernel_driver = true;
    }
    Settle();
}

} // namespace usbstub

// ---- libusb-1.0 entry points ----

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    if (ctx) *ctx = new libusb_context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    // The static context was not allocated and must not be deleted; null is accepted.
    if (ctx && ctx != &default_context) delete ctx;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
    std::vector<std::shared_ptr<Chip>> present;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (auto& [id, chip] : chips) present.push_back(chip);
    }
    // One more entry than there are chips, zeroed, gives the null at the end that
    // libusb_free_device_list stops at.
    auto** out = static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(void*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    // Each device starts with one reference, which belongs to the list.
    for (size_t i = 0; i < present.size(); ++i) out[i] = new libusb_device{present[i], 1};
    *list = out;
    return static_cast<ssize_t>(present.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (!dev) return;
    bool last;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // Decided under the lock, so of two threads dropping references just one sees zero and
        // deletes.
        last = --dev->refs == 0;
    }
    if (last) delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    // Drops the list's own references. An opened device survives this, because libusb_open took
    // another.
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
    std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    return dev->chip->model.bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return dev->chip->address;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                        int port_numbers_len) {
    const auto& ports = dev->chip->model.ports;
    // Too small an array is refused before anything is written.
    if (port_numbers_len < static_cast<int>(ports.size())) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
    const auto& s = dev->chip->model;
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = s.vendor;
    desc->idProduct = s.product;
    desc->bcdDevice = s.bcd_device;
    // These string indexes match those libusb_get_string_descriptor_ascii answers; 0 for the
    // serial says that there is none.
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = s.serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return 0;
}

namespace {
// A configuration descriptor with everything it points to, freed in one piece.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor altsetting;
    libusb_endpoint_descriptor endpoints[2];
};
} // namespace

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             struct libusb_config_descriptor** config) {
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    // The pointers set below lead into this same block, so it must be neither copied nor moved.
    // Fields not set stay zero.
    auto* b = static_cast<ConfigBlock*>(std::calloc(1, sizeof(ConfigBlock)));
    if (!b) return LIBUSB_ERROR_NO_MEM;
    uint16_t packet = dev->chip->model.max_packet;
    b->endpoints[0] = {LIBUSB_DT_ENDPOINT_SIZE,
                       LIBUSB_DT_ENDPOINT,
                       kInEndpoint,
                       LIBUSB_TRANSFER_TYPE_BULK,
                       packet,
                       0,
                       0,
                       0,
                       nullptr,
                       0};
    b->endpoints[1] = {LIBUSB_DT_ENDPOINT_SIZE,
                       LIBUSB_DT_ENDPOINT,
                       kOutEndpoint,
                       LIBUSB_TRANSFER_TYPE_BULK,
                       packet,
                       0,
                       0,
                       0,
                       nullptr,
                       0};
    b->altsetting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    b->altsetting.bDescriptorType = LIBUSB_DT_INTERFACE;
    b->altsetting.bNumEndpoints = 2;
    b->altsetting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    b->altsetting.endpoint = b->endpoints;
    b->interface.altsetting = &b->altsetting;
    b->interface.num_altsetting = 1;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = 1;
    b->config.MaxPower = 45;
    b->config.interface = &b->interface;
    *config = &b->config;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    std::free(config); // the first member of its ConfigBlock
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    Chip& chip = *dev->chip;
    // Runs before the checks, so a hook that unplugs the chip makes this open fail with no device.
    if (auto hook = TakeHook(chip, &Chip::before_open)) hook();
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        if (!chip.model.accessible) return LIBUSB_ERROR_ACCESS;
        ++chip.open_handles;
    }
    // The handle's own reference, given back by libusb_close.
    libusb_ref_device(dev);
    *dev_handle = new libusb_device_handle{dev};
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int interface_number) {
    Chip& chip = ChipOf(h);
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        // Only the handle that holds the claim can release it.
        if (interface_number != 0 || chip.claimed_by != h) return LIBUSB_ERROR_NOT_FOUND;
        // The claim ends even when the chip is gone; the error is reported after that.
        chip.claimed_by = nullptr;
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        // With automatic detaching on, libusb asks the kernel to bind its driver again on
        // release, whether or not claiming had detached one.
        if (h->auto_detach) chip.kernel_driver = true;
        h->reattach = false;
    }
    Settle();
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    if (!h) return;
    Chip& chip = ChipOf(h);
    bool released;
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        // Closing ends a claim but, unlike releasing, does not bind the kernel driver again, so
        // the chip can be left with no driver.
        released = chip.claimed_by == h;
        if (released) chip.claimed_by = nullptr;
        --chip.open_handles;
    }
    if (released) Settle();
    // Last use of the chip comes before this: dropping the last reference deletes the device and
    // may delete the chip with it.
    libusb_unref_device(h->device);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h) {
    return h->device;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    Chip& chip = ChipOf(h);
    std::lock_guard<std::mutex> lock(chip.mutex);
    if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
    Chip& chip = ChipOf(h);
    std::lock_guard<std::mutex> lock(chip.mutex);
    if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
    // Configuration 1 is the only one and is already active, so choosing it changes nothing.
    return configuration == 1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface_number) {
    Chip& chip = ChipOf(h);
    // Lets a test put another program's claim between open and claim; the checks below then answer
    // busy.
    if (auto hook = TakeHook(chip, &Chip::before_claim)) hook();
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
        // Claiming again with the same handle succeeds without being counted twice.
        if (chip.claimed_by == h) return 0;
        if (chip.claimed_by || chip.claimed_elsewhere) return LIBUSB_ERROR_BUSY;
        if (chip.kernel_driver) {
            if (!h->auto_detach) return LIBUSB_ERROR_BUSY;
            chip.kernel_driver = false;
            ++chip.state.detaches;
            h->reattach = true;
        }
        chip.claimed_by = h;
        ++chip.state.claims;
        // The latency period starts afresh, or the time spent unclaimed would make a status packet
        // due at once.
        chip.last_packet = Clock::now();
    }
    Settle();
    return 0;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
    Chip& chip = ChipOf(h);
    std::lock_guard<std::mutex> lock(chip.mutex);
    if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 && chip.kernel_driver ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
    Chip& chip = ChipOf(h);
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        // Detaching when no driver is bound is an error, and it does not count in detaches.
        if (interface_number != 0 || !chip.kernel_driver) return LIBUSB_ERROR_NOT_FOUND;
        chip.kernel_driver = false;
        ++chip.state.detaches;
    }
    Settle();
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int interface_number) {
    Chip& chip = ChipOf(h);
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
        // The driver cannot come back while the interface is claimed, here or by another program.
        if (chip.claimed_by || chip.claimed_elsewhere) return LIBUSB_ERROR_BUSY;
        chip.kernel_driver = true;
    }
    Settle();
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
    // Only recorded; it takes effect at the next claim or release.
    h->auto_detach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index,
                                                   unsigned char* data, int length) {
    Chip& chip = ChipOf(h);
    std::lock_guard<std::mutex> lock(chip.mutex);
    if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
    // Index 0 is the list of languages in USB, not a text.
    if (desc_index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (!chip.model.strings_readable) return LIBUSB_ERROR_PIPE;
    const std::string* text = nullptr;
    if (desc_index == 1) text = &chip.model.manufacturer;
    if (desc_index == 2) text = &chip.model.product_name;
    if (desc_index == 3) text = &chip.model.serial;
    if (!text) return LIBUSB_ERROR_PIPE;
    // A string descriptor holds at most 126 UTF-16 characters.
    size_t n = std::min({text->size(), size_t(126), size_t(length - 1)});
    std::memcpy(data, text->data(), n);
    // The count returned leaves out this zero. With length 16, a text of 20 characters is cut to
    // 15.
    data[n] = 0;
    return static_cast<int>(n);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char* data, uint16_t wLength,
                                        unsigned int /*timeout*/) {
    Chip& chip = ChipOf(h);
    int rc;
    {
        std::lock_guard<std::mutex> lock(chip.mutex);
        if (!chip.present) return LIBUSB_ERROR_NO_DEVICE;
        // Only vendor requests are modelled; a standard one is answered as stalled.
        if ((request_type & LIBUSB_REQUEST_TYPE_VENDOR) != LIBUSB_REQUEST_TYPE_VENDOR)
            return LIBUSB_ERROR_PIPE;
        rc = VendorControl(chip, request_type, bRequest, wValue, wIndex, data, wLength);
    }
    // A new latency or an emptied buffer changes what a waiting read should do, so it is woken to
    // look again.
    chip.changed.notify_all();
    return rc;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    int dummy;
    // The caller may pass null when it does not need the count.
    if (!transferred) transferred = &dummy;
    *transferred = 0;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (endpoint == kInEndpoint) return BulkIn(h, data, length, transferred, timeout);
    if (endpoint == kOutEndpoint) return BulkOut(h, data, length, transferred);
    return LIBUSB_ERROR_NOT_FOUND;
}

const char* LIBUSB_CALL libusb_error_name(int error_code) {
    switch (error_code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    default:
        return "LIBUSB_ERROR_OTHER";
    }
}

const char* LIBUSB_CALL libusb_strerror(int errcode) {
    return libusb_error_name(errcode);
}

// Asynchronous transfers are not modelled.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    // The packet descriptors follow the transfer in the same allocation; a negative number is
    // taken as none.
    size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) *
                                                static_cast<size_t>(std::max(0, iso_packets));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* /*transfer*/) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* /*transfer*/) {
    // Submitting is always refused, so there is no transfer in flight to find.
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* /*ctx*/, struct timeval* /*tv*/) {
    return 0;
}

// Blocks until an arrival or removal is announced, the handler is interrupted or the
// time is up, and runs the callbacks for what came.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
    usbstub::Hotplug& h = usbstub::HotplugState();
    std::unique_lock<std::mutex> lock(h.mutex);
    // With no callback there is nothing to wait for; setting completed ends a caller's loop that
    // waits on it.
    if (h.callbacks.empty()) {
        if (completed) *completed = 1;
        return 0;
    }
    const auto limit =
        tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
           : std::chrono::microseconds(0);
    ++h.blocked;
    // The condition is tested before sleeping, so an event or interrupt from before the call
    // returns at once.
    h.cv.wait_for(lock, limit, [&h] { return !h.pending.empty() || h.interrupted; });
    --h.blocked;
    ++h.handled;
    h.interrupted = false;
    while (!h.pending.empty()) {
        const libusb_hotplug_event event = h.pending.front();
        h.pending.pop_front();
        // Copied so that a callback may register or deregister while the lock is released.
        std::vector<usbstub::Hotplug::Callback> due;
        for (auto& [handle, cb] : h.callbacks)
            if (cb.events & event) due.push_back(cb);
        lock.unlock();
        // The device is null: a callback learns that something came or went, but not which chip.
        for (auto& cb : due) cb.fn(ctx, nullptr, event, cb.user);
        lock.lock();
    }
    return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* /*ctx*/) {
    usbstub::Hotplug& h = usbstub::HotplugState();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.interrupted = true;
    }
    h.cv.notify_all();
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_HOTPLUG ? 1 : 0;
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* /*ctx*/, int events, int /*flags*/,
                                                 int /*vendor_id*/, int /*product_id*/,
                                                 int /*dev_class*/, libusb_hotplug_callback_fn fn,
                                                 void* user_data,
                                                 libusb_hotplug_callback_handle* handle) {
    usbstub::Hotplug& h = usbstub::HotplugState();
    std::lock_guard<std::mutex> lock(h.mutex);
    // The flags and the vendor, product and class filters are not used: a callback hears of every
    // chip, and of changes after registering, not of chips already present.
    const int id = h.next_handle++;
    h.callbacks[id] = {fn, user_data, events};
    if (handle) *handle = id;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* /*ctx*/,
                                                    libusb_hotplug_callback_handle handle) {
    usbstub::Hotplug& h = usbstub::HotplugState();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.callbacks.erase(handle);
    // When the last callback goes, waiting events go too, so the next one to register does not
    // receive them.
    if (h.callbacks.empty()) h.pending.clear();
}

} // extern "C"

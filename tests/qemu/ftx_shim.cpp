// TEST ONLY, for scripts/usb-e2e.sh: preloaded (LD_PRELOAD) into the guest's programs
// so that QEMU's emulated FT232BM converter looks like an FT-X to the USB libraries, and
// the tool's own board scan takes it.
//
// It changes one thing: the release number (bcdDevice) in the device descriptor that a
// program reads from sysfs ("descriptors") or from the usbfs node, 0x0400 -> 0x1000, for
// vendor 0403, product 6001 only. Every request, transfer and byte still goes to QEMU's
// chip model, and the kernel (ftdi_sio) still sees the FT232BM. libusb reads the
// descriptor with read() at offset 0 of the file, in the system's libusb and in the
// copy inside the vendor's library alike, so both are served here.
//
// Also test only, and only when asked: with R62_SHIM_PRODUCT or R62_SHIM_SERIAL in the
// environment, the converter's product or serial number string descriptor, as a program
// reads it through usbfs, holds that text instead, one UTF-16 code unit per byte (so
// the bytes 0x80 to 0xFF come as U+0080 to U+00FF, as an EEPROM programmed with Latin-1
// or UTF-8 bytes holds them). The kernel keeps the real strings (sysfs).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 4096;
std::atomic<bool> watched[kMaxFd];

bool Descriptors(const char* path) {
    if (!path) return false;
    const size_t n = std::strlen(path);
    const char tail[] = "/descriptors";
    return std::strncmp(path, "/dev/bus/usb/", 13) == 0 ||
           (n >= sizeof tail - 1 && std::strcmp(path + n - (sizeof tail - 1), tail) == 0);
}

void Watch(int fd, const char* path) {
    if (fd >= 0 && fd < kMaxFd) watched[fd] = Descriptors(path);
}

template <typename F> F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The converter's string indexes, from its device descriptor; 0 until seen.
std::atomic<unsigned> product_index{0};
std::atomic<unsigned> serial_index{0};

// The device descriptor at the start of `data` (file offset 0): bLength 18, type 1,
// idVendor at 8, idProduct at 10, bcdDevice at 12, iProduct at 15, iSerialNumber at
// 16, little-endian.
void Patch(uint8_t* data, size_t n) {
    if (n < 14 || data[0] != 18 || data[1] != 1) return;
    auto word = [&](size_t at) { return static_cast<unsigned>(data[at] | data[at + 1] << 8); };
    if (word(8) == 0x0403 && word(10) == 0x6001 && word(12) == 0x0400) {
        data[12] = 0x00;
        data[13] = 0x10;
        if (n >= 17) {
            product_index = data[15];
            serial_index = data[16];
        }
    }
}

// A GET_DESCRIPTOR(string) answer: the setup packet and the data it asked for, of which
// `got` bytes came. Gives the new count when the text was replaced, else `got`.
int PatchString(const uint8_t* setup, uint8_t* data, int got) {
    if (setup[0] != 0x80 || setup[1] != 6 || setup[3] != 3 || setup[2] == 0) return got;
    const char* text = nullptr;
    if (product_index != 0 && setup[2] == product_index) text = std::getenv("R62_SHIM_PRODUCT");
    if (serial_index != 0 && setup[2] == serial_index) text = std::getenv("R62_SHIM_SERIAL");
    if (!text) return got;
    const size_t asked = setup[6] | setup[7] << 8;
    const size_t units = std::min<size_t>(std::strlen(text), 126);
    const size_t n = std::min(asked, 2 + 2 * units);
    uint8_t desc[254];
    desc[0] = static_cast<uint8_t>(2 + 2 * units);
    desc[1] = 3;
    for (size_t i = 0; i < units; ++i) {
        desc[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        desc[3 + 2 * i] = 0;
    }
    std::memcpy(data, desc, n);
    return static_cast<int>(n);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static auto real = Next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = real(path, flags, mode);
    Watch(fd, path);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static auto real = Next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = real(path, flags, mode);
    Watch(fd, path);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int fd = real(dir, path, flags, mode);
    Watch(fd, path);
    return fd;
}

int close(int fd) {
    static auto real = Next<int (*)(int)>("close");
    if (fd >= 0 && fd < kMaxFd) watched[fd] = false;
    return real(fd);
}

// libusb's control transfers: submitted and reaped as URBs (the setup packet in front
// of the data), or, in older copies, made in one USBDEVFS_CONTROL call.
int ioctl(int fd, unsigned long request, ...) {
    static auto real = Next<int (*)(int, unsigned long, void*)>("ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int rc = real(fd, request, arg);
    if (rc < 0 || !arg) return rc;
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        auto* urb = *static_cast<usbdevfs_urb**>(arg);
        if (urb && urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->status == 0 && urb->buffer &&
            urb->buffer_length >= 8) {
            auto* bytes = static_cast<uint8_t*>(urb->buffer);
            urb->actual_length = PatchString(bytes, bytes + 8, urb->actual_length);
        }
    } else if (request == USBDEVFS_CONTROL) {
        auto* c = static_cast<usbdevfs_ctrltransfer*>(arg);
        if (c->data) {
            const uint8_t setup[8] = {c->bRequestType,
                                      c->bRequest,
                                      static_cast<uint8_t>(c->wValue),
                                      static_cast<uint8_t>(c->wValue >> 8),
                                      static_cast<uint8_t>(c->wIndex),
                                      static_cast<uint8_t>(c->wIndex >> 8),
                                      static_cast<uint8_t>(c->wLength),
                                      static_cast<uint8_t>(c->wLength >> 8)};
            rc = PatchString(setup, static_cast<uint8_t*>(c->data), rc);
        }
    }
    return rc;
}

ssize_t read(int fd, void* buf, size_t count) {
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    off_t at = fd >= 0 && fd < kMaxFd && watched[fd] ? lseek(fd, 0, SEEK_CUR) : -1;
    ssize_t n = real(fd, buf, count);
    if (at == 0 && n > 0) Patch(static_cast<uint8_t*>(buf), static_cast<size_t>(n));
    return n;
}

} // extern "C"

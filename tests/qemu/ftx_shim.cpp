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
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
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

// The device descriptor at the start of `data` (file offset 0): bLength 18, type 1,
// idVendor at 8, idProduct at 10, bcdDevice at 12, little-endian.
void Patch(uint8_t* data, size_t n) {
    if (n < 14 || data[0] != 18 || data[1] != 1) return;
    auto word = [&](size_t at) { return static_cast<unsigned>(data[at] | data[at + 1] << 8); };
    if (word(8) == 0x0403 && word(10) == 0x6001 && word(12) == 0x0400) {
        data[12] = 0x00;
        data[13] = 0x10;
    }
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

ssize_t read(int fd, void* buf, size_t count) {
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    off_t at = fd >= 0 && fd < kMaxFd && watched[fd] ? lseek(fd, 0, SEEK_CUR) : -1;
    ssize_t n = real(fd, buf, count);
    if (at == 0 && n > 0) Patch(static_cast<uint8_t*>(buf), static_cast<size_t>(n));
    return n;
}

} // extern "C"

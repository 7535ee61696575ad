// Linux only: reads /proc, /sys and the UUCP lock directory.
#include "d2xx/port_in_use.h"

#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace d2xx {

namespace {

// At most `max` bytes of a regular file; empty when it cannot be read. Anyone may
// put a file in the lock directory: a link or a device there is not followed or read.
std::string ReadSmall(const std::string& path, size_t max) {
    return platform::ReadRegularFile(path, {max, /*cut=*/true, /*follow_links=*/false}).text;
}

// The target of a symbolic link, or empty (also when it is too long to be a path).
std::string ReadLink(int dir_fd, const char* name) {
    char buf[4096];
    ssize_t n = readlinkat(dir_fd, name, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool AllDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A positive number of at most 9 digits (a PID, a device number part), or -1.
long SmallNumber(std::string_view s) {
    if (!AllDigits(s) || s.size() > 9) return -1;
    long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// A device number from a sysfs "dev" file ("188:1"), or 0.
dev_t DeviceNumber(const std::string& sys_dev) {
    if (sys_dev.empty()) return 0;
    std::string text = ReadSmall(sys_dev, 32);
    std::string_view s = Trim(text);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return 0;
    long major = SmallNumber(s.substr(0, colon));
    long minor = SmallNumber(s.substr(colon + 1));
    if (major < 0 || minor < 0) return 0;
    return makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
}

// Names of a directory's entries, without "." and "..".
std::vector<std::string> Entries(const std::string& dir_path) {
    std::vector<std::string> out;
    DIR* dir = opendir(dir_path.c_str());
    if (!dir) return out;
    while (const dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") out.emplace_back(name);
    }
    closedir(dir);
    return out;
}

// The directory of the converter's first interface: "<usb_path>:<configuration>.0".
std::string InterfaceDir(const SystemPaths& paths, const std::string& usb_path) {
    const std::string devices = paths.sys + "/bus/usb/devices";
    const std::string prefix = usb_path + ":";
    std::string found;
    for (const std::string& name : Entries(devices)) {
        std::string_view rest(name);
        if (!rest.starts_with(prefix) || !rest.ends_with(".0")) continue;
        rest = rest.substr(prefix.size(), rest.size() - prefix.size() - 2);
        if (AllDigits(rest) && (found.empty() || name < found)) found = name;
    }
    return found.empty() ? found : devices + "/" + found;
}

std::string TtyIn(const std::string& interface_dir) {
    if (interface_dir.empty()) return {};
    std::string found;
    for (const std::string& name : Entries(interface_dir)) {
        std::string_view s(name);
        if (s.starts_with("ttyUSB") && s.size() <= 16 && AllDigits(s.substr(6)) &&
            (found.empty() || name < found))
            found = name;
    }
    return found;
}

std::string DriverOf(const std::string& interface_dir) {
    if (interface_dir.empty()) return {};
    std::string target = ReadLink(AT_FDCWD, (interface_dir + "/driver").c_str());
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

std::string ProcessText(const SystemPaths& paths, long pid) {
    return HolderText(
        pid, std::string(Trim(ReadSmall(paths.proc + "/" + std::to_string(pid) + "/comm", 64))));
}

// Whether one of the files in an fd directory is the node.
bool HoldsNode(const std::string& fd_dir, const std::string& node, dev_t device) {
    DIR* dir = opendir(fd_dir.c_str());
    if (!dir) return false; // gone, or another user's process
    const int dir_fd = dirfd(dir);
    bool found = false;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string target = ReadLink(dir_fd, e->d_name);
        if (target == node) {
            found = true;
            break;
        }
        struct stat st {};
        if (device != 0 && std::string_view(target).starts_with("/dev/") &&
            fstatat(dir_fd, e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

} // namespace

std::string ConverterTty(const SystemPaths& paths, const std::string& usb_path) {
    return TtyIn(InterfaceDir(paths, usb_path));
}

std::string InterfaceDriver(const SystemPaths& paths, const std::string& usb_path) {
    return DriverOf(InterfaceDir(paths, usb_path));
}

std::string NodeUser(const SystemPaths& paths, const std::string& node, const std::string& sys_dev,
                     bool skip_self) {
    const dev_t device = DeviceNumber(sys_dev);
    std::vector<long> pids;
    for (const std::string& name : Entries(paths.proc))
        if (long pid = SmallNumber(name); pid > 0) pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    const long self = static_cast<long>(getpid());
    for (long pid : pids) {
        if (skip_self && pid == self) continue;
        if (HoldsNode(paths.proc + "/" + std::to_string(pid) + "/fd", node, device))
            return ProcessText(paths, pid);
    }
    return {};
}

std::string LockUser(const SystemPaths& paths, const std::string& tty) {
    const std::string text = ReadSmall(paths.lock + "/LCK.." + tty, 64);
    long pid = SmallNumber(Trim(text));
    if (pid < 0 && text.size() == 4) {
        // The old binary form: the PID as a native 4-byte integer.
        int32_t binary = 0;
        std::memcpy(&binary, text.data(), sizeof binary);
        pid = binary;
    }
    if (pid <= 0) return {};
    // A lock left behind by a process that has ended is stale.
    struct stat st {};
    if (stat((paths.proc + "/" + std::to_string(pid)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return ProcessText(paths, pid);
}

std::string ConverterInUse(const SystemPaths& paths, const std::string& usb_path, uint8_t bus,
                           uint8_t address) {
    const std::string interface_dir = InterfaceDir(paths, usb_path);
    if (interface_dir.empty()) return {};
    if (const std::string tty = TtyIn(interface_dir); !tty.empty()) {
        const std::string node = "/dev/" + tty;
        std::string user =
            NodeUser(paths, node, interface_dir + "/" + tty + "/tty/" + tty + "/dev", false);
        if (user.empty()) user = LockUser(paths, tty);
        return user.empty() ? user : node + " is in use by " + user;
    }
    if (DriverOf(interface_dir) != "usbfs") return {};
    // Claimed through USB, and not by this backend (it checks its own handles first).
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(bus), unsigned(address));
    std::string user =
        NodeUser(paths, node, paths.sys + "/bus/usb/devices/" + usb_path + "/dev", true);
    return std::string(node) + " is in use by " + (user.empty() ? "another program" : user);
}

} // namespace d2xx

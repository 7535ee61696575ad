// Linux only: reads sysfs and, through the port-in-use reader, /proc.
#include "d2xx/held_converter.h"

#include "platform/file.h"

#include <dirent.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace d2xx {

namespace {

// The first line of a sysfs attribute, or empty.
std::string Attribute(const std::string& dir, const char* name) {
    constexpr size_t kLongest = 256;
    const std::string text =
        platform::ReadRegularFile(dir + "/" + name,
                                  {kLongest + 1, /*cut=*/true, /*follow_links=*/false})
            .text;
    std::string line = text.substr(0, text.find('\n'));
    return line.size() > kLongest ? std::string() : line;
}

// A device number part ("5"), or -1.
int Number(std::string_view s) {
    int n = -1;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && end == s.data() + s.size() && n >= 0 && n <= 255 ? n : -1;
}

bool SameSerial(const std::string& given, const std::string& device) {
    // The libraries give the first 15 characters of a longer one.
    constexpr size_t kShown = 15;
    return given == device ||
           (given.size() == kShown && device.size() > kShown && device.starts_with(given));
}

} // namespace

std::string HeldConverter(const SystemPaths& paths, const std::string& serial) {
    const std::string devices = paths.sys + "/bus/usb/devices";
    std::vector<std::string> found;
    if (DIR* dir = opendir(devices.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Devices only ("1-3.2"), not their interfaces ("1-3.2:1.0") or root hubs.
            if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos ||
                name.find('-') == std::string::npos)
                continue;
            const std::string dir_path = devices + "/" + name;
            if (Attribute(dir_path, "idVendor") != "0403") continue;
            if (serial.empty() || SameSerial(serial, Attribute(dir_path, "serial")))
                found.push_back(name);
        }
        closedir(dir);
    }
    if (found.size() != 1) return {};
    const std::string& name = found.front();
    const std::string dir_path = devices + "/" + name;
    const int bus = Number(Attribute(dir_path, "busnum"));
    const int address = Number(Attribute(dir_path, "devnum"));
    if (bus < 0 || address < 0) return {};
    const std::string why =
        ConverterInUse(paths, name, static_cast<uint8_t>(bus), static_cast<uint8_t>(address));
    return why.empty() ? why : "converter " + name + ": " + why;
}

} // namespace d2xx

// Finding the program that uses a converter, on hand-made /sys, /proc and lock trees.
#include "d2xx/port_in_use.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using d2xx::ConverterInUse;

namespace {

// A model system under a fresh directory.
class Tree {
  public:
    // mkdtemp fills in the X's in place, so the template has to be a writable string, and `dir`
    // then holds the real name. The three directories start out empty, so a case that adds no
    // process or lock still has something to scan.
    Tree() {
        std::string dir = (fs::temp_directory_path() / "r62-ports-XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("no temporary directory");
        root_ = dir;
        paths.proc = dir + "/proc";
        paths.sys = dir + "/sys";
        paths.lock = dir + "/run/lock";
        fs::create_directories(paths.proc);
        fs::create_directories(paths.sys + "/bus/usb/devices");
        fs::create_directories(paths.lock);
    }
    // remove_all deletes symbolic links without following them, so the links to /dev made below
    // never touch the machine's own devices. Errors go into the code instead of being thrown from
    // a destructor.
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The first interface of a converter, with the kernel driver's tty when `tty` is set.
    void Interface(const std::string& name, const std::string& tty, const std::string& driver) {
        const fs::path dir = fs::path(paths.sys) / "bus/usb/devices" / name;
        fs::create_directories(dir);
        // The link resolves to sys/bus/usb/drivers/<driver>, which no one creates here, so it
        // dangles: the driver's name has to come from the link text. An empty driver makes no link
        // at all, as for an unbound interface.
        if (!driver.empty())
            fs::create_directory_symlink("../../../../bus/usb/drivers/" + driver, dir / "driver");
        // For ttyUSB1 this gives <interface>/ttyUSB1/tty/ttyUSB1/dev. The number inside is the
        // same for every tty, so it cannot tell two of them apart.
        if (!tty.empty()) Write(dir / tty / "tty" / tty / "dev", "188:1\n");
    }
    // The position in `files` becomes the descriptor number and the string the link's target.
    // Targets need not exist, so no real port is needed. An empty `comm` still leaves a file,
    // holding just a newline.
    void Process(int pid, const std::string& comm, const std::vector<std::string>& files) {
        const fs::path dir = fs::path(paths.proc) / std::to_string(pid);
        Write(dir / "comm", comm + "\n");
        fs::create_directories(dir / "fd");
        for (size_t fd = 0; fd < files.size(); ++fd)
            fs::create_symlink(files[fd], dir / "fd" / std::to_string(fd));
    }
    // The bytes are written exactly as given, so a case can hold a PID as text or in binary.
    void Lock(const std::string& tty, const std::string& bytes) {
        Write(fs::path(paths.lock) / ("LCK.." + tty), bytes);
    }
    static void Write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    d2xx::SystemPaths paths;

  private:
    std::string root_;
};

// `setup` fills an empty tree; `expected` is the whole message, and an empty string means that no
// user is reported.
struct Case {
    const char* name;
    std::function<void(Tree&)> setup;
    std::string expected;
};

const std::string kHeld = "/dev/ttyUSB1 is in use by PID 4321 (minicom)";

// Interface 0 of configuration 1 on device 1-3, the device that the loop below asks about.
void FtdiSio(Tree& t) {
    t.Interface("1-3:1.0", "ttyUSB1", "ftdi_sio");
}

} // namespace

TEST(PortInUse, WhoHoldsTheConvertersPort) {
    const Case cases[] = {
        {"free",
         [](Tree& t) {
             FtdiSio(t);
             // Near misses: one path continues past ttyUSB1 and the other stops short of it, so a
             // comparison by prefix would report bash.
             t.Process(100, "bash", {"/dev/pts/0", "/dev/null", "/dev/ttyUSB10", "/dev/ttyUSB"});
         },
         ""},
        {"held",
         [](Tree& t) {
             FtdiSio(t);
             t.Process(4321, "minicom", {"/dev/null", "/dev/ttyUSB1"});
         },
         kHeld},
        {"lowest_pid_first",
         [](Tree& t) {
             FtdiSio(t);
             t.Process(4321, "minicom", {"/dev/ttyUSB1"});
             // 900 is added last and must still win. Compared as text, "4321" would come before
             // "900".
             t.Process(900, "screen", {"/dev/ttyUSB1"});
         },
         "/dev/ttyUSB1 is in use by PID 900 (screen)"},
        {"clutter_in_proc",
         [](Tree& t) {
             FtdiSio(t);
             // Four entries the scan has to step over: a word, digits with letters after them, a
             // number too large for a 32-bit PID, and a PID without descriptors. The real holder
             // must still be found.
             fs::create_directories(t.paths.proc + "/self/fd");
             fs::create_directories(t.paths.proc + "/12ab/fd");
             fs::create_directories(t.paths.proc + "/12345678901/fd");
             fs::create_directories(t.paths.proc + "/77"); // no fd directory
             t.Process(4321, "minicom", {"/dev/ttyUSB1"});
         },
         kHeld},
        {"no_name",
         [](Tree& t) {
             FtdiSio(t);
             // With no name to show, the parentheses go as well.
             t.Process(4321, "", {"/dev/ttyUSB1"});
         },
         "/dev/ttyUSB1 is in use by PID 4321"},
        {"name_with_control_characters",
         [](Tree& t) {
             FtdiSio(t);
             // Tab and escape are control characters, C2 9B is the UTF-8 form of the control
             // character U+009B, and FF cannot occur in UTF-8, so it is shown as a raw byte.
             t.Process(66, "ev\til\x1b\xc2\x9b\xff", {"/dev/ttyUSB1"});
         },
         "/dev/ttyUSB1 is in use by PID 66 (ev\\til\\u001b\\u009b\\xff)"},
        {"lock_file",
         [](Tree& t) {
             FtdiSio(t);
             // The process has no descriptor on the port, so the lock file alone leads to it; the
             // name still comes from its comm.
             t.Process(4321, "minicom", {});
             t.Lock("ttyUSB1", "      4321\n");
         },
         kHeld},
        {"binary_lock_file",
         [](Tree& t) {
             FtdiSio(t);
             t.Process(4321, "minicom", {});
             // The same PID as four raw bytes in the machine's own byte order, with no digits to
             // parse.
             const int32_t pid = 4321;
             t.Lock("ttyUSB1", std::string(reinterpret_cast<const char*>(&pid), sizeof pid));
         },
         kHeld},
        {"stale_lock_file",
         [](Tree& t) {
             FtdiSio(t);
             // There is no /proc/5555, so the lock's owner is gone and the port counts as free.
             t.Lock("ttyUSB1", "      5555\n");
         },
         ""},
        {"lock_file_that_is_a_link",
         [](Tree& t) {
             FtdiSio(t);
             t.Process(4321, "minicom", {});
             // The link leads to the PID of a live process, which as a plain file would give
             // kHeld. The empty result shows that a linked lock file is not believed.
             Tree::Write(t.paths.proc + "/4321/pid", "4321\n");
             fs::create_symlink(t.paths.proc + "/4321/pid", t.paths.lock + "/LCK..ttyUSB1");
         },
         ""},
        {"lock_file_of_another_tty",
         [](Tree& t) {
             FtdiSio(t);
             t.Process(4321, "minicom", {});
             t.Lock("ttyUSB0", "4321\n");
         },
         ""},
        {"other_configuration",
         [](Tree& t) {
             // The number after the colon is the configuration, so 2.0 still belongs to device
             // 1-3.
             t.Interface("1-3:2.0", "ttyUSB1", "ftdi_sio");
             t.Process(4321, "minicom", {"/dev/ttyUSB1"});
         },
         kHeld},
        {"other_device",
         [](Tree& t) {
             // 1-3.1 is a device behind a hub on 1-3. Its name starts with "1-3" too, but a dot
             // follows where the colon should be.
             t.Interface("1-3.1:1.0", "ttyUSB1", "ftdi_sio");
             t.Process(4321, "minicom", {"/dev/ttyUSB1"});
         },
         ""},
        {"no_kernel_driver",
         [](Tree& t) {
             // Without a tty under the interface nothing ties /dev/ttyUSB1 to this converter,
             // though a process has it open.
             t.Interface("1-3:1.0", "", "");
             t.Process(4321, "minicom", {"/dev/ttyUSB1"});
         },
         ""},
        {"claimed_through_usb",
         [](Tree& t) {
             // With usbfs as driver there is no tty, and the device node is looked for instead.
             // Its path comes from the bus and device numbers 1 and 5 that the loop passes, each
             // padded to three digits.
             t.Interface("1-3:1.0", "", "usbfs");
             t.Process(77, "flashrom", {"/dev/bus/usb/001/005"});
         },
         "/dev/bus/usb/001/005 is in use by PID 77 (flashrom)"},
        {"claimed_by_someone_unseen", [](Tree& t) { t.Interface("1-3:1.0", "", "usbfs"); },
         "/dev/bus/usb/001/005 is in use by another program"},
        {"not_in_sysfs", [](Tree& t) { t.Process(4321, "minicom", {"/dev/ttyUSB1"}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so no process or lock is left over from the one before.
        Tree tree;
        c.setup(tree);
        EXPECT_EQ(ConverterInUse(tree.paths, "1-3", 1, 5), c.expected);
    }
}

TEST(PortInUse, TtyAndDriverOfAConverter) {
    Tree tree;
    // 2-1.4 sits behind 2-1, and the two have different drivers, so an answer taken from the wrong
    // one shows. 2-2 has no entry and gives an empty string, not an error.
    tree.Interface("2-1.4:1.0", "ttyUSB12", "ftdi_sio");
    tree.Interface("2-1:1.0", "", "usbfs");
    EXPECT_EQ(d2xx::ConverterTty(tree.paths, "2-1.4"), "ttyUSB12");
    EXPECT_EQ(d2xx::InterfaceDriver(tree.paths, "2-1.4"), "ftdi_sio");
    EXPECT_EQ(d2xx::ConverterTty(tree.paths, "2-1"), "");
    EXPECT_EQ(d2xx::InterfaceDriver(tree.paths, "2-1"), "usbfs");
    EXPECT_EQ(d2xx::ConverterTty(tree.paths, "2-2"), "");
}

// FT_ListDevices as each backend answers it, from one table: the sim backend, the libftdi
// backend on the libusb stand-in, and the vendor backend on the stand-in vendor library.
#include "d2xx/vendor_backend.h"
#include "sim/sim_backend.h"
#include "tests/support/ftdi_fixture.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

using namespace d2xx;

namespace {

// The converters every backend is given, in index order.
struct Listed {
    const char* serial;
    std::string description;
};
// 64 characters are one more than fit a 64-byte description field with its closing zero, so a
// backend has to give 63 of them.
const std::string kLongDescription(64, 'D');
const Listed kConverters[] = {
    {"FTH00001", "Single RS232-HS"},
    {"0123456789ABCDEF", kLongDescription}, // both fill their fields
    {"DK000002", "FT230X Basic UART"},
};

class ListDevicesTest : public ftdi_test::FtdiFixture,
                        public ::testing::WithParamInterface<const char*> {
  protected:
    // Each branch ends with the same three converters at indexes 0 to 2, so one table of cases
    // serves all three backends.
    ListDevicesTest() {
        const std::string kind = GetParam();
        if (kind == "libftdi") {
            // Each chip gets a port of its own, which makes the USB paths 1-1, 1-2 and 1-3. The
            // stub lists chips in the order they were plugged, so loop order is list order.
            for (uint8_t i = 0; i < std::size(kConverters); ++i) {
                auto chip = usbstub::FT230X(1, {uint8_t(i + 1)}, kConverters[i].serial);
                chip.product_name = kConverters[i].description;
                usbstub::Plug(chip);
            }
            under_test = UseLibftdi();
            return;
        }
        sim::SimBackend* sim = nullptr;
        if (kind == "vendor") {
            under_test = std::make_shared<VendorBackend>(R62_FAKE_FTD2XX);
            // RTLD_NOLOAD loads nothing and only finds a library already in the process. The
            // backend therefore has to be made first, and the control function then reaches the
            // same instance that the backend talks to.
            void* lib = dlopen(R62_FAKE_FTD2XX, RTLD_NOW | RTLD_NOLOAD);
            auto control = reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"));
            sim = fake = static_cast<sim::SimBackend*>(control());
        } else {
            auto own = std::make_shared<sim::SimBackend>();
            sim = own.get();
            under_test = own;
        }
        // Whatever the simulator held before goes, or the table's indexes would not start at the
        // first converter added here.
        sim->Converters().clear();
        for (const Listed& l : kConverters) {
            auto c = sim->Add();
            c->SetSerial(l.serial);
            c->SetDescription(l.description);
        }
    }
    // The vendor library's simulator is not owned by the fixture, so its converters are taken out
    // by hand. The plain simulator goes with under_test.
    ~ListDevicesTest() override {
        if (fake) fake->Converters().clear();
    }

    std::shared_ptr<Backend> under_test;
    // Set only for the vendor backend, and not owned.
    sim::SimBackend* fake = nullptr;
};

constexpr DWORD kSerial = FT_OPEN_BY_SERIAL_NUMBER;
constexpr DWORD kDescription = FT_OPEN_BY_DESCRIPTION;
// Buffers are larger than any text and filled with this, to see what is written past it.
constexpr char kUnwritten = '#';
constexpr size_t kBufferSize = 80;

// One call and its expected answer. The listing flag in flags decides which of the other fields
// are used.
struct Case {
    const char* name;
    DWORD flags;
    uintptr_t index; // FT_LIST_BY_INDEX: arg1
    int buffers;     // FT_LIST_ALL: buffers before the null pointer; -1: a null argument
    FT_STATUS status;
    DWORD count; // FT_LIST_NUMBER_ONLY and FT_LIST_ALL
    // Expected texts by buffer; a buffer without an entry here must stay untouched.
    std::vector<std::string> texts;
};

// 15 of the serial's 16 characters: the 16-byte field keeps its last byte for the zero.
const std::string kShortSerial = "0123456789ABCDE";
const std::string kShortDescription(63, 'D');

// Three converters make 3 the first index past the last. With two buffers for three converters the
// call still succeeds and counts 3, but only two texts come back.
const Case kCases[] = {
    {"count", FT_LIST_NUMBER_ONLY, 0, 0, FT_OK, 3, {}},
    {"count, no place for it", FT_LIST_NUMBER_ONLY, 0, -1, FT_INVALID_PARAMETER, 0, {}},
    {"serial by index", FT_LIST_BY_INDEX | kSerial, 0, 0, FT_OK, 0, {"FTH00001"}},
    {"description by index",
     FT_LIST_BY_INDEX | kDescription,
     2,
     0,
     FT_OK,
     0,
     {"FT230X Basic UART"}},
    {"serial by default", FT_LIST_BY_INDEX, 2, 0, FT_OK, 0, {"DK000002"}},
    {"long serial cut", FT_LIST_BY_INDEX | kSerial, 1, 0, FT_OK, 0, {kShortSerial}},
    {"long description cut", FT_LIST_BY_INDEX | kDescription, 1, 0, FT_OK, 0, {kShortDescription}},
    {"index past the last", FT_LIST_BY_INDEX | kSerial, 3, 0, FT_DEVICE_NOT_FOUND, 0, {}},
    {"no buffer by index", FT_LIST_BY_INDEX | kSerial, 0, -1, FT_DEVICE_NOT_FOUND, 0, {}},
    {"all serials", FT_LIST_ALL | kSerial, 0, 3, FT_OK, 3, {"FTH00001", kShortSerial, "DK000002"}},
    {"all descriptions",
     FT_LIST_ALL | kDescription,
     0,
     3,
     FT_OK,
     3,
     {"Single RS232-HS", kShortDescription, "FT230X Basic UART"}},
    {"all, fewer buffers than converters",
     FT_LIST_ALL | kSerial,
     0,
     2,
     FT_OK,
     3,
     {"FTH00001", kShortSerial}},
    {"all, no array", FT_LIST_ALL | kSerial, 0, -1, FT_INVALID_PARAMETER, 0, {}},
    {"location ids by index",
     FT_LIST_BY_INDEX | FT_OPEN_BY_LOCATION,
     0,
     0,
     FT_NOT_SUPPORTED,
     0,
     {}},
    {"all location ids", FT_LIST_ALL | FT_OPEN_BY_LOCATION, 0, 3, FT_NOT_SUPPORTED, 0, {}},
    {"no listing flag", kSerial, 0, 0, FT_INVALID_ARGS, 0, {}},
};

// What the buffer holds: the text up to its zero byte, then whether nothing was written
// past that.
void ExpectText(const char* buffer, const std::string& text) {
    const size_t n = strnlen(buffer, kBufferSize);
    EXPECT_EQ(std::string(buffer, n), text);
    // For "FTH00001" n is 8, the zero is at 8, and the 71 bytes from 9 to 79 must still be the
    // filler.
    EXPECT_EQ(std::string(buffer + n + 1, buffer + kBufferSize),
              std::string(kBufferSize - n - 1, kUnwritten));
}

TEST_P(ListDevicesTest, AnswersAsTheVendorsGuideHasIt) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        char buffers[3][kBufferSize];
        std::memset(buffers, kUnwritten, sizeof buffers);
        // No case expects 99, so finding it afterwards shows that the call did not write the
        // count.
        DWORD count = 99;
        if (c.flags & FT_LIST_NUMBER_ONLY) {
            ASSERT_EQ(under_test->ListDevices(c.buffers < 0 ? nullptr : &count, nullptr, c.flags),
                      c.status);
            EXPECT_EQ(count, c.status == FT_OK ? c.count : 99u); // untouched on failure
            continue;
        }
        if (c.flags & FT_LIST_BY_INDEX) {
            // The index itself travels as the pointer's value; it is not the address of an index.
            ASSERT_EQ(under_test->ListDevices(reinterpret_cast<void*>(c.index),
                                              c.buffers < 0 ? nullptr : buffers[0], c.flags),
                      c.status);
        } else {
            // The closing null marks the end of the buffers. The case without a listing flag also
            // comes here, with an array that holds nothing but the null.
            std::vector<char*> array;
            for (int i = 0; i < c.buffers; ++i) array.push_back(buffers[i]);
            array.push_back(nullptr);
            ASSERT_EQ(
                under_test->ListDevices(c.buffers < 0 ? nullptr : array.data(), &count, c.flags),
                c.status);
            EXPECT_EQ(count, c.status == FT_OK ? c.count : 99u); // untouched on failure
        }
        // All three buffers are looked at, including those not handed over, so a write through a
        // wrong index shows up.
        for (size_t i = 0; i < std::size(buffers); ++i) {
            if (i < c.texts.size() && c.status == FT_OK)
                ExpectText(buffers[i], c.texts[i]);
            else
                EXPECT_EQ(std::string(buffers[i], kBufferSize),
                          std::string(kBufferSize, kUnwritten))
                    << i;
        }
    }
}

// The parameter doubles as the test's name suffix, so a failure names its backend.
INSTANTIATE_TEST_SUITE_P(Backends, ListDevicesTest, ::testing::Values("sim", "libftdi", "vendor"),
                         [](const auto& info) { return std::string(info.param); });

// Goes through the global FT_ListDevices: with no backend set, counting and listing all succeed
// with zero converters, while asking for index 0 finds no device.
TEST(ListDevicesWithoutBackend, ListsNoConverter) {
    SetBackend(nullptr);
    DWORD count = 99;
    ASSERT_EQ(FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    char buffer[kBufferSize];
    EXPECT_EQ(FT_ListDevices(nullptr, buffer, FT_LIST_BY_INDEX | kSerial), FT_DEVICE_NOT_FOUND);
    char* array[] = {buffer, nullptr};
    // Set again so that the zero below has to come from the second call.
    count = 99;
    ASSERT_EQ(FT_ListDevices(array, &count, FT_LIST_ALL | kSerial), FT_OK);
    EXPECT_EQ(count, 0u);
}

} // namespace

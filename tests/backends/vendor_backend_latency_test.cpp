// The vendor backend sets the converter's latency timer at each open, as the libftdi
// backend does when it takes a converter.
#include "d2xx/vendor_backend.h"
#include "sim/board.h"
#include "sim/sim_backend.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace d2xx;

namespace {

// Reaches into the same loaded library as the backend under test: dlopen of one path gives one
// shared instance, so the converter added here is the one the backend opens. Each test declares it
// before its backend, so it is destroyed after it.
struct FakeLibrary {
    FakeLibrary() {
        lib = dlopen(R62_FAKE_FTD2XX, RTLD_NOW);
        sim = static_cast<sim::SimBackend*>(
            reinterpret_cast<void* (*)()>(dlsym(lib, "R62FakeD2xxSim"))());
        latency = reinterpret_cast<unsigned (*)(FT_HANDLE)>(dlsym(lib, "R62FakeD2xxLatency"));
        // The sim belongs to the library, not to this object, so converters left from earlier use
        // are dropped and the new one gets index 0.
        sim->Converters().clear();
        auto c = sim->Add();
        c->type = FT_DEVICE_X_SERIES;
        c->id = 0x04036015;
        c->SetSerial("DK000001");
        c->peer = sim::MakeR62Board();
    }
    ~FakeLibrary() {
        // Must come before dlclose, as the sim is reached through the library.
        sim->Converters().clear();
        dlclose(lib);
    }
    void* lib = nullptr;
    sim::SimBackend* sim = nullptr;
    unsigned (*latency)(FT_HANDLE) = nullptr;
};

TEST(VendorLatency, EachOpenSetsOneMillisecond) {
    FakeLibrary fake;
    VendorBackend vendor(R62_FAKE_FTD2XX);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open == 0 ? "first open" : "after a close");
        FT_HANDLE h = nullptr;
        ASSERT_EQ(vendor.Open(0, &h), FT_OK);
        EXPECT_EQ(fake.latency(h), 1u);
        EXPECT_EQ(vendor.Close(h), FT_OK);
    }
}

TEST(VendorLatency, AConverterThatRefusesTheTimerIsNotLeftOpen) {
    FakeLibrary fake;
    VendorBackend::Options options;
    options.latency_ms = 0; // the stand-in refuses it
    VendorBackend vendor(R62_FAKE_FTD2XX, options);
    // Starts non-null, so the null check below proves that the failed open cleared it.
    FT_HANDLE h = reinterpret_cast<FT_HANDLE>(1);
    EXPECT_EQ(vendor.Open(0, &h), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(vendor.LastOpenError().find("latency timer"), std::string::npos)
        << vendor.LastOpenError();
    // Closed again: the next open gets it.
    VendorBackend good(R62_FAKE_FTD2XX);
    // A converter still held would refuse this second open.
    ASSERT_EQ(good.Open(0, &h), FT_OK);
    EXPECT_EQ(good.Close(h), FT_OK);
}

} // namespace

// A board whose every answer (bytes, count and timing) the fuzzer chooses, driven
// through the scan, open, upload mode and close on the virtual clock.
#include "d2xx/sim_backend.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "trace/trace.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

namespace {

class FuzzedBoard : public sim::Peer {
  public:
    explicit FuzzedBoard(FuzzedDataProvider& in) : in_(in) {}
    void OnReceive(sim::Converter& c, const uint8_t*, size_t, uint64_t now) override {
        if (in_.remaining_bytes() == 0) return;
        uint64_t at = now + in_.ConsumeIntegralInRange<uint32_t>(0, 700);
        uint32_t gap = in_.ConsumeIntegralInRange<uint32_t>(0, 200);
        // Mostly short answers; now and then a flood larger than InBuffer.
        size_t size = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<size_t>(0, 16)
                                        : in_.ConsumeIntegralInRange<size_t>(0, 70000);
        std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(size);
        if (bytes.size() < size) bytes.resize(size, in_.ConsumeIntegral<uint8_t>());
        for (uint8_t b : bytes) {
            c.QueueRx(&b, 1, at);
            at += gap;
        }
    }

  private:
    FuzzedDataProvider& in_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    platform::ScopedVirtualClock clock;
    SetTraceSink(nullptr);
    ResetLinkState();
    platform::ScopedUiHooks hooks({});
    auto sim = d2xx::UseSimBackend();
    int converters = in.ConsumeIntegralInRange<int>(1, 3);
    for (int i = 0; i < converters; ++i) {
        auto c = sim->Add();
        c->type = in.ConsumeBool() ? 9 : in.ConsumeIntegralInRange<uint32_t>(0, 10);
        c->peer = std::make_shared<FuzzedBoard>(in);
    }
    {
        TVAZEZ8 drv;
        int32_t index = drv.Find_Device(-1, -1);
        drv.Open_Device(index >= 0 ? index : 0);
        drv.Enter_Upload_Mode();
        drv.Close_Device();
    }
    delete AcqThread.exchange(nullptr);
    d2xx::SetBackend(nullptr);
    return 0;
}

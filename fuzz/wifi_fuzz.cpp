// The Wi-Fi receive path fed chunks chosen by the fuzzer while the commands wait
// for their replies over a connected loopback socket.
#include "driver/vazez8.h"
#include "driver/wifi_link.h"
#include "link/d2xx_unit.h"
#include "platform/client_socket.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "trace/trace.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

// One listening socket and one connection for the whole run; what the driver sends
// is read and dropped.
struct Loopback {
    int listener = -1;
    int peer = -1;
    TClientSocket client;

    Loopback() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        client.Host = "127.0.0.1";
        client.Port = ntohs(a.sin_port);
        client.Open();
        peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) std::abort();
    }
    void Drain() {
        uint8_t sink[4096];
        while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
};

Loopback& Link() {
    static Loopback* link = new Loopback;
    return *link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Loopback& link = Link();
    platform::ScopedVirtualClock clock;
    SetTraceSink(nullptr);
    ResetLinkState();
    platform::ScopedUiHooks hooks({});
    // Each pump may deliver one chunk, as the socket's receive handler would.
    int source = platform::AddPumpSource([&in] {
        if (in.remaining_bytes() == 0 || in.ConsumeIntegralInRange<int>(0, 3) == 0) return;
        size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 16)
                                    : in.ConsumeIntegralInRange<size_t>(0, 80000);
        std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(n);
        if (chunk.size() < n) chunk.resize(n, 0xFF);
        AppendWifiChunk(chunk.data(), chunk.size());
    });
    {
        TVAZEZ8 drv;
        AttachWifiSocket(drv, link.client);
        drv.Opened = true;
        uint8_t block[8];
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            drv.Read_Eeprom(in.ConsumeIntegral<uint8_t>(), 8, block);
            break;
        case 1:
            drv.Read_Value(in.ConsumeIntegral<uint8_t>());
            break;
        case 2:
            drv.Write_Value(in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint16_t>());
            break;
        case 3:
            drv.Enter_Upload_Mode();
            break;
        case 4:
            drv.BoardType = in.ConsumeBool() ? 88 : 19;
            drv.ExpectedLength = in.ConsumeIntegralInRange<int32_t>(0, 65536);
            drv.Stop_Measure();
            break;
        }
        drv.Check_Config(-1, -1);
        if (RxQueueCount.load() > kLinkBufferSize) __builtin_trap();
        DetachWifiSocket(drv);
    }
    platform::RemovePumpSource(source);
    link.Drain();
    return 0;
}

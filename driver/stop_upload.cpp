// Stop and upload commands.
#include "driver/format.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"

#include "link/d2xx_unit.h"
#include "platform/clock.h"
#include "platform/ui.h"
#include "trace/trace.h"

#include <algorithm>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kStop = 0x0E;
constexpr uint8_t kStop88 = 0x15;
constexpr uint8_t kUpload = 0x18;
constexpr int kDrainPasses = 5;

void HaltAcquisition() {
    if (TFTDIThread* thread = AcqThread.load()) thread->Stop_acquisition();
}

} // namespace

int32_t TVAZEZ8::Stop_Measure() {
    if (!Opened) return -1;
    if (BoardType == 88) return Stop_Measure_Type88();
    {
        Guard g(LinkMutex());
        OutBuffer[0] = kStop;
        std::fill(OutBuffer + 1, OutBuffer + 10, 0x00);
        OutBuffer[10] = 0xFF;
    }
    const int32_t result = Send_Frame(11);
    if (WifiMode == 1)
        Wait_Reply();
    else
        HaltAcquisition();
    Measuring = false;
    int passes = 0;
    int32_t n;
    do {
        n = Flush_Input();
        platform::ProcessMessages();
        Sleep(100);
        ++passes;
    } while (n > 0 && passes < kDrainPasses);
    Flush_Input();
    return result;
}

int32_t TVAZEZ8::Stop_Measure_Type88() {
    {
        Guard g(LinkMutex());
        OutBuffer[0] = kStop88;
        OutBuffer[1] = 0xFF;
    }
    const int32_t result = Send_Frame(2);
    Wait_Reply();
    HaltAcquisition();
    Measuring = false;
    int passes = 0;
    int32_t n;
    do {
        n = Flush_Input();
        Trace("vidage de " + std::to_string(n));
        if (n == 3) {
            Guard g(LinkMutex());
            Trace(StrFormat("stop mesure (recu %d): ", n) + ByteDump(InBuffer, 4));
        }
        if (n > 0) {
            platform::ProcessMessages();
            Sleep(100);
        }
        ++passes;
    } while (n > 0 && passes < kDrainPasses);
    return result;
}

int32_t TVAZEZ8::Enter_Upload_Mode() {
    Flush_Input();
    {
        Guard g(LinkMutex());
        OutBuffer[0] = kUpload;
        OutBuffer[1] = 0xFF;
    }
    const int32_t sent = Send_Frame(2);
    ExpectedLength = 4;
    if (sent != 2) return -1;
    if (Wait_Reply() < 4) return -2;
    bool accepted;
    {
        Guard g(LinkMutex());
        accepted = InBuffer[0] == kUpload && InBuffer[1] == 0;
    }
    if (accepted) {
        Trace("Passage en mode Upload OK");
        return 1;
    }
    Trace(" Passage en mode Upload ECHEC");
    return -3;
}

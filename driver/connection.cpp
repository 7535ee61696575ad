// Board connection: scan, open, identify and close.
#include "driver/format.h"
#include "driver/ftdi_thread.h"
#include "driver/vazez8.h"
#include "driver/wifi_link.h"

#include "link/d2xx_unit.h"
#include "platform/ui.h"
#include "platform/win_names.h"
#include "trace/trace.h"

namespace {

// Converter types that can carry a board: FT232H and FT-X.
bool CarriesBoard(uint32_t type) {
    return type == d2xx::FT_DEVICE_232H || type == d2xx::FT_DEVICE_X_SERIES;
}

d2xx::FT_STATUS QueryDeviceInfo(uint32_t& type, uint32_t& id) {
    // A call that raised counts as a failure like any other.
    return Get_Link_Device_Info(type, id, DeviceSerial, DeviceDescription);
}

// Lets go of a thread object: a running or parked body ends and frees it, one that never
// ran is freed now.
void LetGo(TFTDIThread* thread) {
    if (thread) thread->Release();
}

} // namespace

int32_t TVAZEZ8::Find_Device(int32_t expected_type, int32_t expected_first_byte) {
    // A board still open from an earlier Init holds its converter, which would refuse
    // the scan's open. Close it first so that the scan can find it again.
    if (Opened) Close_Device();
    if (LinkOpen) Close_Link();

    int32_t result = -1;
    GetFTDeviceCount();
    for (uint32_t index = 0; index < DeviceCount && result < 0; ++index) {
        d2xx::FT_STATUS status = Open_Link(static_cast<int32_t>(index));
        if (status == kStatusRaised) {
            Trace("**** open device exception");
            status = d2xx::FT_DEVICE_NOT_OPENED;
        }
        if (status != d2xx::FT_OK) {
            Trace("Open Usb Device : ret code " + std::to_string(status) + " ");
            // A failed open gave no handle: the one LinkHandle holds is an earlier
            // device's, closed already, so there is nothing to close.
            continue;
        } else {
            uint32_t type = 0, id = 0;
            if (QueryDeviceInfo(type, id) == d2xx::FT_OK && CarriesBoard(type)) {
                Stop_Measure();
                Flush_Input();
                Sleep(200);
                if (type == d2xx::FT_DEVICE_X_SERIES) {
                    BoardType = 88;
                    Trace("set param R62 ");
                    Set_Line(0);
                    Sleep(400);
                }
                for (int attempt = 0; attempt < 2; ++attempt) {
                    if (Check_Config(expected_type, expected_first_byte) > 0) {
                        result = static_cast<int32_t>(index);
                        break;
                    }
                    Sleep(100);
                }
            }
        }
        Close_Link();
        // What this converter's board still owes cannot reach the next converter.
        reply_missed_ = false;
    }
    return result;
}

int32_t TVAZEZ8::Open_Device(int32_t index) {
    ErrorReportOn = false;
    GetFTDeviceCount();
    if (index < 0 || static_cast<uint32_t>(index) >= DeviceCount) return -1;
    // The handle of a device still open would be lost, and the device with it: no scan
    // could open it again. Stop and close it first, as the scan does.
    if (Opened) Close_Device();
    if (LinkOpen) Close_Link();
    if (Open_Link(index) == kStatusRaised) return -2;
    if (BoardType == 88) Set_Line(0);
    // Back on USB: a socket still attached would go on filling InBuffer.
    DetachWifiSocket(*this);
    const int32_t r = Identify_Board();
    Opened = r > 0;
    // The thread of an earlier open is let go of: nothing could halt it any more.
    LetGo(AcqThread.exchange(new TFTDIThread(FrameEvent.get())));
    return r;
}

int32_t TVAZEZ8::Identify_Board() {
    OptionFlags.fill(false);
    const int32_t fpga = Read_Value(4);
    FpgaVersion = fpga > 0 ? fpga : 0;
    const std::string fpga_text =
        fpga > 0 ? StrFormat("Fpga %d.%d", fpga >> 8, fpga & 0xFF) : "Fpga err";
    std::string text;
    const int32_t firmware = Read_Value(3);
    if (firmware <= 0) {
        text = "Firmware err";
    } else {
        const int number = (firmware >> 8) * 100 + (firmware & 0xFF);
        if (BoardType != 88) {
            if (number == 119) {
                int32_t v = Read_Value(0);
                if (v > 0) {
                    Write_Value(0, static_cast<uint16_t>(v + 1));
                    Sleep(300);
                    Write_Value(0, static_cast<uint16_t>(v));
                }
                Sleep(300);
                v = Read_Value(1);
                if (v > 0) {
                    Write_Value(1, static_cast<uint16_t>(v + 1));
                    Sleep(300);
                    Write_Value(1, static_cast<uint16_t>(v));
                }
            }
            if (number >= 131 && WifiMode == 1) OptionFlags[kNewFirmwareWifi] = true;
            if (number >= 131) OptionFlags[kNewFirmware] = true;
        }
        text = fpga_text + " - Firmware " + platform::FormatLocaleFloat("%3.2f", number / 100.0);
    }
    Trace(text);

    const uint8_t address = BoardType == 88 ? 0 : 28;
    MatrixDim1 = 32;
    MatrixDim2 = 32;
    ReplyTimeout = 450;
    Sleep(200);
    uint8_t record[8] = {};
    bool read = false;
    for (int attempt = 0; attempt < 3 && !read; ++attempt) {
        read = Read_Eeprom(address, 8, record) >= 0;
        if (!read) Sleep(200);
    }
    if (!read) {
        Trace("Eeprom read err");
        return -3;
    }
    if (record[0] >= 20 && record[0] <= 64 && record[1] >= 20 && record[1] <= 75) {
        MatrixDim1 = record[0];
        MatrixDim2 = record[1];
    } else {
        Trace(StrFormat("Matrix not recognized %dx%d", record[0], record[1]));
        MatrixDim1 = MatrixDim2 = 40;
    }
    CellCount = MatrixDim1 * MatrixDim2;
    switch (BoardType) {
    case 15:
    case 17:
    case 19:
    case 21:
    case 88:
        break;
    default:
        Trace("Type de carte non reconnue");
    }
    Opened = true;
    return BoardType;
}

int32_t TVAZEZ8::Close_Device() {
    if (LinkHandle.load() == nullptr) return -2;
    uint32_t type = 0, id = 0;
    if (QueryDeviceInfo(type, id) != d2xx::FT_OK) {
        // The caller may free the driver after this: a running worker must not run on.
        // A parked one (never resumed, or halted) is left as it is.
        TFTDIThread* thread = AcqThread.load();
        if (thread && !thread->Suspended()) thread->Stop_acquisition();
        return -3;
    }
    Stop_Measure();
    Sleep(100);
    LetGo(AcqThread.exchange(nullptr));
    const d2xx::FT_STATUS status = Close_Link();
    Opened = false;
    return status == d2xx::FT_OK ? 1 : -1;
}

// The part of the converter vendor's D2XX API that the link layer calls, declared
// from its published programmer's guide. Every call goes to one backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace d2xx {

using DWORD = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using FT_STATUS = ULONG;
using FT_DEVICE = ULONG;
using FT_HANDLE = void*;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19,
};

enum : FT_DEVICE {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_4232H = 7,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9,
};

// FT_ListDevices flags.
constexpr DWORD FT_LIST_NUMBER_ONLY = 0x80000000;
constexpr DWORD FT_LIST_BY_INDEX = 0x40000000;
constexpr DWORD FT_LIST_ALL = 0x20000000;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;

// FT_Purge masks.
constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

// Line settings.
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_BITS_7 = 7;
constexpr UCHAR FT_STOP_BITS_1 = 0;
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;
constexpr UCHAR FT_PARITY_ODD = 1;
constexpr UCHAR FT_PARITY_EVEN = 2;
constexpr UCHAR FT_PARITY_MARK = 3;
constexpr UCHAR FT_PARITY_SPACE = 4;
constexpr USHORT FT_FLOW_NONE = 0x0000;
constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;
constexpr USHORT FT_FLOW_DTR_DSR = 0x0200;
constexpr USHORT FT_FLOW_XON_XOFF = 0x0400;

// Sizes FT_GetDeviceInfo fills at most.
constexpr size_t kSerialSize = 16;
constexpr size_t kDescriptionSize = 64;

// What a backend tells of a converter without opening it, for choosing one.
struct PortInfo {
    std::string serial; // the serial number, as FT_ListDevices gives it
    std::string port;   // where it is plugged, as a USB path ("1-3.2"); empty when unknown
};

// What a backend implements. A backend may throw from any call, as a misbehaving
// driver can; the link layer turns that into a failing status.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string Name() const = 0;
    virtual FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) = 0;
    virtual FT_STATUS Open(int index, FT_HANDLE* handle) = 0;
    virtual FT_STATUS Close(FT_HANDLE handle) = 0;
    virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) = 0;
    virtual FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD to_write,
                            DWORD* written) = 0;
    virtual FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) = 0;
    virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                             UCHAR parity) = 0;
    virtual FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) = 0;
    virtual FT_STATUS Purge(FT_HANDLE handle, ULONG mask) = 0;
    virtual FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) = 0;
    virtual FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                                    char* description, void* dummy) = 0;
    virtual FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) = 0;

    // Beyond the D2XX calls. One entry per converter, in index order; by default the
    // serial numbers that FT_ListDevices gives, and no ports.
    virtual std::vector<PortInfo> Ports();
    // Why the last failed Open failed, in words, with what the user can do about it;
    // empty when it did not fail or the backend cannot tell.
    virtual std::string LastOpenError() const { return {}; }
    // Not part of the vendor's API: waiting for receive data.
    //
    // Blocks until the receive queue may hold other than `known` bytes, `ms` pass
    // (platform::kWaitForever: no limit), or platform::WaitEpoch() differs from `seen`
    // (platform/wait.h). It may end early; the caller asks the queue again. Takes no
    // lock that the other calls need while it blocks. The default sleeps in 1 ms slices.
    virtual FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen);
    // How long a wait that only platform::NotifyWaiters ends may sleep without missing
    // input on the queue: 0 when it holds other than `known` bytes now,
    // platform::kWaitForever when the backend notifies every arrival. Default 1 ms.
    virtual FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms);
};

// Routes every call to this backend from now on. With none set, every call fails
// with FT_DEVICE_NOT_FOUND and the device count is 0.
void SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> CurrentBackend();

FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, DWORD Flags);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);
FT_STATUS FT_Close(FT_HANDLE ftHandle);
FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead,
                  DWORD* lpdwBytesReturned);
FT_STATUS FT_Write(FT_HANDLE ftHandle, const void* lpBuffer, DWORD dwBytesToWrite,
                   DWORD* lpdwBytesWritten);
FT_STATUS FT_SetBaudRate(FT_HANDLE ftHandle, ULONG BaudRate);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE ftHandle, UCHAR WordLength, UCHAR StopBits,
                                    UCHAR Parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE ftHandle, USHORT FlowControl, UCHAR XonChar, UCHAR XoffChar);
FT_STATUS FT_Purge(FT_HANDLE ftHandle, ULONG Mask);
FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, DWORD* dwRxBytes);
FT_STATUS FT_GetDeviceInfo(FT_HANDLE ftHandle, FT_DEVICE* lpftDevice, DWORD* lpdwID,
                           char* SerialNumber, char* Description, void* Dummy);
FT_STATUS FT_GetDriverVersion(FT_HANDLE ftHandle, DWORD* lpdwVersion);
// The current backend's LastOpenError().
std::string LastOpenError();

// The two waiting calls of the current backend (see Backend).
FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen);
FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms);

} // namespace d2xx

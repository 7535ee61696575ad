// The part of the converter vendor's D2XX API that the link layer calls, declared
// from its published programmer's guide. Every call goes to the backend in use
// (backend.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace d2xx {

using DWORD = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using FT_STATUS = ULONG;
using FT_DEVICE = ULONG;
using FT_HANDLE = void*;

// Zero is the one success value, so callers compare with FT_OK. The dispatcher returns a backend's
// status unchanged, so a backend must use these numbers.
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

// The libftdi backend derives these from the USB bcdDevice field: 0x0600 gives FT_DEVICE_232R, and
// a value it does not list gives FT_DEVICE_UNKNOWN, which is 3 and not 0.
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
// The list flags sit in the top bits and the FT_OPEN_BY values in the low ones, so one of each can
// be combined: 0x40000000 | 2 = 0x40000002 asks for one description by index.
constexpr DWORD FT_LIST_BY_INDEX = 0x40000000;
constexpr DWORD FT_LIST_ALL = 0x20000000;
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;
constexpr DWORD FT_OPEN_BY_LOCATION = 4;

// FT_Purge masks.
constexpr ULONG FT_PURGE_RX = 1;
// Masks combine: 3 purges both directions.
constexpr ULONG FT_PURGE_TX = 2;

// Line settings.
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_BITS_7 = 7;
constexpr UCHAR FT_STOP_BITS_1 = 0;
// Two stop bits are coded 2, not 1. The libftdi backend packs bits | parity << 8 | stop << 11, so
// 8 bits, even parity and two stop bits make 0x1208.
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;
constexpr UCHAR FT_PARITY_ODD = 1;
constexpr UCHAR FT_PARITY_EVEN = 2;
constexpr UCHAR FT_PARITY_MARK = 3;
constexpr UCHAR FT_PARITY_SPACE = 4;
// The low byte of each flow value stays zero, because the libftdi backend puts the port number
// there in the request.
constexpr USHORT FT_FLOW_NONE = 0x0000;
constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;
constexpr USHORT FT_FLOW_DTR_DSR = 0x0200;
constexpr USHORT FT_FLOW_XON_XOFF = 0x0400;

// Sizes FT_GetDeviceInfo fills at most, and FT_ListDevices where we answer it.
constexpr size_t kSerialSize = 16;
// Both sizes include the terminating zero, which leaves 15 characters of serial number and 63 of
// description.
constexpr size_t kDescriptionSize = 64;

FT_STATUS FT_ListDevices(void* pArg1, void* pArg2, DWORD Flags);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);
FT_STATUS FT_Close(FT_HANDLE ftHandle);
FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead,
                  DWORD* lpdwBytesReturned);
// FT_OK does not mean that everything went out: a write time-out in the libftdi backend also gives
// FT_OK, with a smaller count in lpdwBytesWritten.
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

} // namespace d2xx

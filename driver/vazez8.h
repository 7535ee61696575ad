// The board driver: TVAZEZ8 holds the connection to one board and carries the
// command frames over the USB link or a Wi-Fi socket.
#pragma once

#include "driver/transport.h"
#include "platform/event.h"
#include "platform/memory_stream.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class TClientSocket;
class TFTDIThread;

class TVAZEZ8 {
  public:
    TVAZEZ8();

    int32_t ReplyTimeout;
    int32_t ExpectedLength = 0;
    std::atomic<bool> Opened;
    std::atomic<bool> Measuring;
    int32_t CellCount = 0;
    TClientSocket* WifiSocket = nullptr; // not owned
    std::unique_ptr<TMemoryStream> AcqStream;
    // The transport the commands go over: 0 the USB link, any other the Wi-Fi socket.
    uint8_t WifiMode;
    int32_t BoardType = 0;
    // The FPGA version word the last identification read (high byte major), 0 when none.
    int32_t FpgaVersion = 0;
    int32_t MatrixDim2;
    int32_t MatrixDim1;
    std::array<std::atomic<bool>, 8> StatusFlags{};
    std::atomic<uint32_t> LastRxTick{0};
    std::array<bool, 8> OptionFlags{};
    std::unique_ptr<TEvent> FrameEvent;

    static constexpr int kFrameComplete = 4;
    static constexpr int kSilenceSeen = 5;
    static constexpr int kNewFirmwareWifi = 1;
    static constexpr int kNewFirmware = 2;

    // Line presets: mode 1 is 115,200 baud with even parity, any other 2,000,000 without.
    int32_t Set_Line(int32_t mode);

    // Command exchange, over the transport WifiMode selects; Wait_Reply_Usb and
    // Wait_Reply_Wifi wait on the one they name.
    int32_t Send_Frame(int32_t n);
    int32_t Wait_Reply();
    int32_t Wait_Reply_Usb();
    int32_t Wait_Reply_Wifi();
    int32_t Flush_Input();

    // Value and EEPROM commands.
    int32_t Read_Eeprom(uint8_t address, int32_t count, void* buffer);
    int32_t Read_Value(uint8_t index);
    int32_t Write_Value(uint8_t index, uint16_t value);
    int32_t Check_Config(int32_t expected_type, int32_t expected_first_byte);

    // Stop and upload commands.
    int32_t Stop_Measure();
    int32_t Stop_Measure_Type88();
    int32_t Enter_Upload_Mode();

    // Board connection.
    int32_t Find_Device(int32_t expected_type, int32_t expected_first_byte);
    int32_t Open_Device(int32_t index);
    int32_t Identify_Board();
    int32_t Close_Device();

    // Acquisition: the stream position when it ends with three 0xFF bytes, else -1.
    int32_t Check_Frame_End();

  private:
    UsbTransport usb_link_;
    WifiTransport wifi_link_{WifiSocket};
    Transport& Link();
    int32_t WaitOn(Transport& link);

    // A reply wait ended without taking its whole reply. Whatever the board still sends
    // for it would answer the next command: before the next frame goes out, or a flush,
    // the driver lets the link go quiet, then drops what came.
    bool reply_missed_ = false;
    void DropMissedReply(Transport& link);
};

// The one driver object of the process; null until the window's first Init.
extern std::atomic<TVAZEZ8*> BoardDriver;
// The acquisition thread the last Open_Device created; null when there is none.
extern std::atomic<TFTDIThread*> AcqThread;
// Commands under way, from their first step until their reply has been examined. The
// acquisition thread stays off the link meanwhile, so that it never takes a reply.
extern std::atomic<int> CommandsInFlight;

// Address of a Wi-Fi board when none is given. Nothing in the tool reads it; a client
// of the driver may. Taken from R62_WIFI_ADDRESS when set.
std::string DefaultWifiAddress();

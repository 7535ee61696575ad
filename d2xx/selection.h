// Choosing the converter by serial number or USB port: a backend that shows only the
// converters chosen, so that the board scan passes over the others without opening
// them and the indices it hands on name the converters it counted.
#pragma once

#include "d2xx/backend.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace d2xx {

struct Selection {
    std::string serial; // empty: any
    std::string port;   // USB path "1-3.2"; empty: any

    bool Empty() const { return serial.empty() && port.empty(); }
    // Whether the converter may be the one asked for: its serial number is the one given,
    // whole or as FT_GetDeviceInfo shows it (the first 15 characters of a longer one),
    // as bytes or as ConverterText shows it; and the port is the one given.
    bool Matches(const PortInfo& info) const;
    // Indices of the converters chosen among `all`: those that match whole (clones may
    // share a serial number), else the one that matches by its first 15 characters. None
    // when that fits several: see Ambiguity.
    std::vector<size_t> Choose(const std::vector<PortInfo>& all) const;
    // When a shortened serial number fits several converters and none matches whole,
    // names them for a message; empty otherwise.
    std::string Ambiguity(const std::vector<PortInfo>& all) const;
    // What was asked for, to follow "the converter": with serial number "A5X", on port
    // 1-3, with serial number "A5X" on port 1-3.
    std::string Describe() const;

  private:
    bool MatchesWhole(const PortInfo& info) const;
    // The converters that match by the first 15 characters only, when none matches whole.
    std::vector<size_t> Shortened(const std::vector<PortInfo>& all) const;
};

// A backend that hands every call to an inner one; a base for backends that change
// only some calls.
class ForwardingBackend : public Backend {
  public:
    explicit ForwardingBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

    const std::shared_ptr<Backend>& inner() const { return inner_; }

    std::string Name() const override { return inner_->Name(); }
    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override {
        return inner_->ListDevices(arg1, arg2, flags);
    }
    FT_STATUS Open(int index, FT_HANDLE* handle) override { return inner_->Open(index, handle); }
    FT_STATUS Close(FT_HANDLE handle) override { return inner_->Close(handle); }
    FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD to_read, DWORD* returned) override {
        return inner_->Read(handle, buffer, to_read, returned);
    }
    FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD to_write, DWORD* written) override {
        return inner_->Write(handle, buffer, to_write, written);
    }
    FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) override {
        return inner_->SetBaudRate(handle, baud);
    }
    FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                     UCHAR parity) override {
        return inner_->SetDataCharacteristics(handle, word_length, stop_bits, parity);
    }
    FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override {
        return inner_->SetFlowControl(handle, flow, xon, xoff);
    }
    FT_STATUS Purge(FT_HANDLE handle, ULONG mask) override { return inner_->Purge(handle, mask); }
    FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) override {
        return inner_->GetQueueStatus(handle, rx_bytes);
    }
    FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial,
                            char* description, void* dummy) override {
        return inner_->GetDeviceInfo(handle, type, id, serial, description, dummy);
    }
    FT_STATUS GetDriverVersion(FT_HANDLE handle, DWORD* version) override {
        return inner_->GetDriverVersion(handle, version);
    }
    FT_STATUS GetComPortNumber(FT_HANDLE handle, int32_t* port) override {
        return inner_->GetComPortNumber(handle, port);
    }
    std::vector<PortInfo> Ports() override { return inner_->Ports(); }
    std::string LastOpenError() const override { return inner_->LastOpenError(); }
    FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) override {
        return inner_->WaitForRx(handle, known, ms, seen);
    }
    FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) override {
        return inner_->RxQuietMs(handle, known, ms);
    }

  protected:
    std::shared_ptr<Backend> inner_;
};

class SelectingBackend : public ForwardingBackend {
  public:
    SelectingBackend(std::shared_ptr<Backend> inner, Selection selection);

    const Selection& selection() const { return selection_; }

    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override;
    FT_STATUS Open(int index, FT_HANDLE* handle) override;
    std::vector<PortInfo> Ports() override;
    // Selection::Ambiguity over the converters there are now.
    std::string Ambiguity() { return selection_.Ambiguity(inner_->Ports()); }

  private:
    // Indices, in the inner backend, of the converters chosen, as they are now.
    std::vector<int> Chosen();

    Selection selection_;
};

} // namespace d2xx

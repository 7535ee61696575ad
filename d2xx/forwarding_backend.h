// A backend that wraps another.
#pragma once

#include "d2xx/backend.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace d2xx {

// A backend that hands every call to an inner one; a base for backends that change
// only some calls.
class ForwardingBackend : public Backend {
  public:
    // The inner backend must not be null: the methods below use it unchecked. Ownership is shared,
    // so it lives at least as long as this wrapper.
    explicit ForwardingBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

    // The reference is to the member itself; copy the pointer to keep the inner backend beyond the
    // wrapper's life.
    const std::shared_ptr<Backend>& inner() const { return inner_; }

    std::string Name() const override { return inner_->Name(); }
    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override {
        return inner_->ListDevices(arg1, arg2, flags);
    }
    // Handles are the inner backend's own. A derived class that gives out different ones must
    // translate them in every method that takes a handle.
    FT_STATUS Open(int index, FT_HANDLE* handle) override { return inner_->Open(index, handle); }
    FT_STATUS Close(FT_HANDLE handle) override { return inner_->Close(handle); }
    // A derived class that holds back or adds input here must also override GetQueueStatus and the
    // Rx waits, which otherwise go by the inner backend's queue.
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
    // WaitForPorts compares its known list with the inner backend's ports, so a derived class that
    // filters this list must adapt that wait too, or it may see a difference each time and return
    // at once.
    std::vector<PortInfo> Ports() override { return inner_->Ports(); }
    std::string LastOpenError() const override { return inner_->LastOpenError(); }
    // Backend has a working default for this wait, so leaving out the override would still compile
    // but would poll in 1 ms slices, even where the inner backend is told of input.
    FT_STATUS WaitForRx(FT_HANDLE handle, DWORD known, DWORD ms, uint64_t seen) override {
        return inner_->WaitForRx(handle, known, ms, seen);
    }
    // The same holds here: for an unchanged queue the default answers 1 ms, while the libftdi
    // backend answers kWaitForever.
    FT_STATUS RxQuietMs(FT_HANDLE handle, DWORD known, DWORD* ms) override {
        return inner_->RxQuietMs(handle, known, ms);
    }
    FT_STATUS WaitForRxBatch(FT_HANDLE handle, DWORD bytes, DWORD ms, uint64_t seen) override {
        return inner_->WaitForRxBatch(handle, bytes, ms, seen);
    }
    FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) override {
        return inner_->WaitForPorts(known, ms, seen);
    }
    // The port waits run in the inner backend, so its count is the one that moves.
    uint64_t Rescans() const override { return inner_->Rescans(); }

  protected:
    std::shared_ptr<Backend> inner_;
};

} // namespace d2xx

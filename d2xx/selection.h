// Choosing the converter by serial number or USB port: a backend that shows only the
// converters chosen, so that the board scan passes over the others without opening
// them and the indices it hands on name the converters it counted.
#pragma once

#include "d2xx/forwarding_backend.h"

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
    // What the selection comes to among `all`, decided here only.
    struct Lookup {
        enum Kind {
            kChosen,     // `indices` are the converters chosen (none: nothing matches)
            kAmbiguous,  // a shortened serial number starts the serial numbers of `indices`
            kDuplicated, // the converters `indices` all have the serial number given
        } kind = kChosen;
        std::vector<size_t> indices;
    };
    Lookup Find(const std::vector<PortInfo>& all) const;
    // Indices of the converters chosen among `all`: the one that matches whole, else the
    // one that matches by its first 15 characters. None when the serial number fits
    // several, shortened or whole (converters that share a serial number): see Ambiguity.
    std::vector<size_t> Choose(const std::vector<PortInfo>& all) const;
    // When the serial number fits several converters (a shortened one that starts
    // several, or one that several have), names them and their ports for a message;
    // empty otherwise.
    std::string Ambiguity(const std::vector<PortInfo>& all) const;
    // What was asked for, to follow "the converter": with serial number "A5X", on port
    // 1-3, with serial number "A5X" on port 1-3.
    std::string Describe() const;

  private:
    bool MatchesWhole(const PortInfo& info) const;
    // The converters that match by the first 15 characters only, when none matches whole.
    std::vector<size_t> Shortened(const std::vector<PortInfo>& all) const;
};

class SelectingBackend : public ForwardingBackend {
  public:
    SelectingBackend(std::shared_ptr<Backend> inner, Selection selection);

    const Selection& selection() const { return selection_; }

    FT_STATUS ListDevices(void* arg1, void* arg2, DWORD flags) override;
    FT_STATUS Open(int index, FT_HANDLE* handle) override;
    std::vector<PortInfo> Ports() override;
    // Waits for a change among the chosen converters.
    FT_STATUS WaitForPorts(const std::vector<PortInfo>& known, DWORD ms, uint64_t seen) override;
    // Selection::Ambiguity over the converters there are now.
    std::string Ambiguity() { return selection_.Ambiguity(inner_->Ports()); }

  private:
    // Indices, in the inner backend, of the converters chosen, as they are now.
    std::vector<int> Chosen();

    Selection selection_;
};

} // namespace d2xx

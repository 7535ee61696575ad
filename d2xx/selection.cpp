/*
 * Narrows a list of converters to those that a serial number and a port ask for, and puts this
 * choice in front of another backend. Find sorts the matches into chosen, duplicated or ambiguous;
 * Choose turns the last two into an empty list, and Ambiguity turns them into a message. The
 * backend here keeps no list between calls: it asks the inner one again and maps its own index, a
 * position among the chosen, to the inner index.
 */
#include "d2xx/selection.h"

#include "platform/text.h"

#include <cstdint>
#include <utility>

namespace d2xx {

namespace {

// FT_GetDeviceInfo, and so --list, gives the first 15 characters of a longer serial
// number.
constexpr size_t kShownSerial = kSerialSize - 1;

bool SameSerial(const std::string& given, const std::string& field) {
    return given == field || given == platform::ConverterText(field);
}

} // namespace

bool Selection::MatchesWhole(const PortInfo& info) const {
    return (serial.empty() || SameSerial(serial, info.serial)) &&
           (port.empty() || info.port == port);
}

bool Selection::Matches(const PortInfo& info) const {
    if (MatchesWhole(info)) return true;
    // The bytes are cut before SameSerial converts them for display. A number of 15 characters or
    // fewer has no shorter form, so MatchesWhole has already settled it.
    return !serial.empty() && info.serial.size() > kShownSerial &&
           SameSerial(serial, info.serial.substr(0, kShownSerial)) &&
           (port.empty() || info.port == port);
}

std::vector<size_t> Selection::Shortened(const std::vector<PortInfo>& all) const {
    std::vector<size_t> found;
    for (size_t i = 0; i < all.size(); ++i) {
        // One whole match anywhere drops the shortened ones found before it.
        if (MatchesWhole(all[i])) return {};
        if (Matches(all[i])) found.push_back(i);
    }
    return found;
}

Selection::Lookup Selection::Find(const std::vector<PortInfo>& all) const {
    std::vector<size_t> whole;
    for (size_t i = 0; i < all.size(); ++i)
        if (MatchesWhole(all[i])) whole.push_back(i);
    // A port names one converter: several whole matches share the serial number.
    if (whole.size() > 1 && !serial.empty()) return {Lookup::kDuplicated, whole};
    // Several can remain here only without a serial number: an empty selection chooses every
    // converter.
    if (!whole.empty()) return {Lookup::kChosen, whole};
    std::vector<size_t> shortened = Shortened(all);
    if (shortened.size() > 1) return {Lookup::kAmbiguous, shortened};
    // One converter, or none: an empty kChosen means that nothing matched.
    return {Lookup::kChosen, shortened};
}

std::vector<size_t> Selection::Choose(const std::vector<PortInfo>& all) const {
    Lookup found = Find(all);
    // A conflict gives no converter rather than an arbitrary one; Ambiguity tells it from a plain
    // miss.
    if (found.kind != Lookup::kChosen) return {};
    return std::move(found.indices);
}

std::string Selection::Ambiguity(const std::vector<PortInfo>& all) const {
    const Lookup found = Find(all);
    const std::vector<size_t>& fits = found.indices;
    if (found.kind == Lookup::kDuplicated) {
        std::string text = std::to_string(fits.size()) + " converters have the serial number \"" +
                           platform::Printable(serial) + "\":";
        // A single unknown port is enough to withdraw the advice to use --port.
        bool ports_known = true;
        for (size_t i : fits) {
            text += (i == fits.front() ? " index " : ", index ") + std::to_string(i);
            if (all[i].port.empty())
                ports_known = false;
            else
                text += " on port " + platform::EscapeControls(all[i].port);
        }
        return text + (ports_known ? "; choose one by --port"
                                   : "; their ports are not known: give each converter a serial "
                                     "number of its own");
    }
    // Empty also when nothing matches, so an empty text does not mean that a converter was found.
    if (found.kind != Lookup::kAmbiguous) return {};
    std::string text = "serial number \"" + platform::Printable(serial) + "\" is the start of " +
                       std::to_string(fits.size()) + " converters' serial numbers:";
    for (size_t i : fits) {
        const PortInfo& info = all[i];
        text += (i == fits.front() ? " \"" : ", \"") +
                platform::EscapeControls(platform::ConverterText(info.serial)) + "\"";
        if (!info.port.empty()) text += " on port " + platform::EscapeControls(info.port);
    }
    return text + "; give the whole serial number, or --port";
}

std::string Selection::Describe() const {
    std::string text;
    if (!serial.empty()) text = "with serial number \"" + platform::Printable(serial) + "\"";
    if (!port.empty())
        text += (text.empty() ? "on port " : " on port ") + platform::Printable(port);
    return text;
}

SelectingBackend::SelectingBackend(std::shared_ptr<Backend> inner, Selection selection)
    : ForwardingBackend(std::move(inner)), selection_(std::move(selection)) {}

// With inner converters 0, 1 and 2 of which only 2 fits, this gives {2}: index 0 here is index 2
// there.
std::vector<int> SelectingBackend::Chosen() {
    std::vector<int> chosen;
    for (size_t i : selection_.Choose(inner_->Ports())) chosen.push_back(static_cast<int>(i));
    return chosen;
}

std::vector<PortInfo> SelectingBackend::Ports() {
    std::vector<PortInfo> all = inner_->Ports();
    std::vector<PortInfo> out;
    // Same order as Chosen, so a position in this list is the index that Open takes.
    for (size_t i : selection_.Choose(all)) out.push_back(std::move(all[i]));
    return out;
}

FT_STATUS SelectingBackend::WaitForPorts(const std::vector<PortInfo>& known, DWORD ms,
                                         uint64_t seen) {
    // One look at the inner backend's converters, so that nothing plugged in between two
    // looks is missed.
    std::vector<PortInfo> all = inner_->Ports();
    std::vector<PortInfo> chosen;
    for (size_t i : selection_.Choose(all)) chosen.push_back(all[i]);
    if (chosen != known) return FT_OK;
    // The inner backend compares with its own full list, so it gets `all`; the filtered `known`
    // would look like a change whenever a converter is left out.
    return inner_->WaitForPorts(all, ms, seen);
}

FT_STATUS SelectingBackend::ListDevices(void* arg1, void* arg2, DWORD flags) {
    std::vector<int> chosen;
    auto count = [&](bool) {
        // The text callback below indexes this list, so the count must have run before it.
        chosen = Chosen();
        return static_cast<DWORD>(chosen.size());
    };
    // The texts are the inner backend's, as it gives them.
    const DWORD text_flags = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION);
    return AnswerListDevices(arg1, arg2, flags, count, [&](DWORD index, char* out) {
        // FT_LIST_BY_INDEX takes the index itself as the pointer's value, not an address.
        return inner_->ListDevices(reinterpret_cast<void*>(uintptr_t(chosen[index])), out,
                                   FT_LIST_BY_INDEX | text_flags);
    });
}

FT_STATUS SelectingBackend::Open(int index, FT_HANDLE* handle) {
    // Chosen again at each open, so that the index names the converter asked for even
    // when others were plugged in or out since they were counted.
    const std::vector<int> chosen = Chosen();
    // A duplicated or ambiguous serial number ends here too, as nothing is chosen then.
    if (index < 0 || static_cast<size_t>(index) >= chosen.size()) return FT_DEVICE_NOT_FOUND;
    return inner_->Open(chosen[static_cast<size_t>(index)], handle);
}

} // namespace d2xx

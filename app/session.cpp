/*
 * Words the reason why a chosen converter gave no board, taking the first that fits: an ambiguous
 * choice, a converter that was found but did not answer, or no such converter.
 */
#include "app/session.h"

#include "d2xx/backend.h"

#include <vector>

namespace app {

std::string NotFoundText(const d2xx::Selection& selection) {
    const auto backend = d2xx::CurrentBackend();
    auto* chooser = dynamic_cast<d2xx::SelectingBackend*>(backend.get());
    if (!chooser) return {};
    if (std::string why = chooser->Ambiguity(); !why.empty()) return why;
    if (!chooser->Ports().empty()) {
        const std::string why = chooser->LastOpenError();
        return "no board answered on the converter " + selection.Describe() +
               (why.empty() ? "" : " (" + why + ")");
    }
    std::string text = "no converter " + selection.Describe();
    const std::vector<d2xx::PortInfo> all = chooser->inner()->Ports();
    bool ports_known = false;
    // One named port is enough to show that the backend tells ports; an empty list proves nothing,
    // so it gets the general hint.
    for (const d2xx::PortInfo& info : all) ports_known = ports_known || !info.port.empty();
    if (!selection.port.empty() && !all.empty() && !ports_known)
        text += " (the " + chooser->Name() + " backend does not tell ports: choose by --serial)";
    else
        text += " (--list without --serial and --port shows every converter)";
    return text;
}

} // namespace app

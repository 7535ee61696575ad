/*
 * Holds the process-wide prefix for event names; one mutex guards both replacing it and copying it
 * out.
 */
#include "platform/event.h"

#include <mutex>

namespace {

std::mutex namespace_mutex;
std::string& NamespaceText() {
    static std::string prefix;
    return prefix;
}

} // namespace

void TEvent::SetNamespace(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(namespace_mutex);
    NamespaceText() = prefix;
}

std::string TEvent::Namespace() {
    std::lock_guard<std::mutex> lock(namespace_mutex);
    return NamespaceText();
}

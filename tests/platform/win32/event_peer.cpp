// The second process of the named event test: opens the event as a second creator that
// asks for the other settings (manual reset, set), and sets it.
//   r62_event_peer NAMESPACE NAME
// Exit codes: 0 set, 1 usage, 2 the event is not the shared one, 3 it was set on opening.
#include "platform/event.h"

#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    TEvent::SetNamespace(argv[1]);
    TEvent event(/*manual_reset=*/true, /*initial_state=*/true, argv[2]);
    if (!event.Shared()) return 2;
    // The first creator made it reset: this creator's initial state is not in force.
    if (event.WaitFor(0) != TEvent::WaitResult::Timeout) return 3;
    event.SetEvent();
    return 0;
}

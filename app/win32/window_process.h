// Windows: the window's program, which r62-update.exe starts and waits for.
#pragma once

namespace app {

// While a process is set, a console event (Ctrl+C, Ctrl+Break, the console's close) closes
// that process's window as its close box does, so that the board is closed, and this
// program then ends as for the event's signal. Null: the event ends the run here.
void SetWindowProcess(void* process, unsigned long process_id);

// Asks every top-level window of the process to close and waits up to `ms` for the
// process to end; ends it when it does not. True when it ended by itself.
bool CloseWindowProcess(void* process, unsigned long process_id, unsigned long ms);

} // namespace app

// Hooks of the host-program interface around the client log-on. This system captures no log-on
// message, so the restore hook has none to give back.
#include "runtime/cp.h"

extern "C" {
void _CP_ProcessAttach(void) {}
void _CP_ProcessDetach(void) {}
void _CP_RedirectStdout(void) {}
char* _CP_RestoreStdout(void) { return nullptr; }
}

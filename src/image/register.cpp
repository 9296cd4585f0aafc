// The one table of the image's virtual routines, keyed by (function, operation) as the run time sends
// them (routines.h), and the hand-over entries of the ABS stubs; registered with the monitor's
// registry before main in every program that links the image whole, as the product does.
#include "image/image.h"
#include "image/routines.h"
#include "image/vr_common.h"

namespace {

struct row {
    int func;
    int op;          // -1: every operation of the function without a row of its own
    vroutine_fn fn;
};

using namespace vr;

const row kRoutines[] = {
    {DISCONNECT, -1, r_disconnect},
    {OPEN, 1, r_open},              {OPEN, 2, r_close},          {CLOSE, -1, r_close},
    {READ, -1, r_read},             {READU, -1, r_readu},
    {READV, -1, r_readv},           {READVU, -1, r_readvu},
    {WRITE, -1, r_write},           {WRITEU, -1, r_writeu},
    {WRITEV, -1, r_writev},         {WRITEVU, -1, r_writevu},
    {DELETE, -1, r_delete},         {CLEARFILE, -1, r_clearfile},
    {RELEASE, 1, r_release},        {RELEASE, 2, r_release_all},
    {LOCK, -1, r_lock},             {UNLOCK_ALL, -1, r_unlock_all},
    {FILELOCK, -1, r_filelock},     {FILEUNLOCK, -1, r_fileunlock},
    {GROUP_HOLD, -1, r_group_hold}, {GROUP_RELEASE, -1, r_group_release},
    {FRAME_ATTACH, -1, r_frame_attach},
    {TRANS, -1, r_trans},           {SETTINGS, -1, r_settings},
};

const row kEntries[] = {
    {abs_entry::COLD_START, 0, e_start},
    {abs_entry::PROCESS_START, 0, e_start},
    {abs_entry::LOGON, 0, e_logon},
    {abs_entry::BAD_OPCODE, 0, e_end},
    {abs_entry::ABORT, 0, e_end},
};

__attribute__((constructor)) void register_at_start() { image_register(); }

}  // namespace

extern "C" void image_register(void) {
    for (const row& r : kRoutines) vroutine_register(r.func, r.op, r.fn);
    for (const row& e : kEntries) vroutine_register_entry(e.func, e.fn);
}

// The system debugger's help text, one screen long and within 80 columns, so that the pager shows
// it and ends.
#include "image/mk/sdb_help.h"

namespace {

// This text is a single constant array, handed out with its length by the one function below. The
// compiler joins the adjacent literals, so each row needs its own \n, and a command whose
// description wraps takes two rows. The 21 rows leave three spare on a 24-line screen.
const char kHelp[] =
    "System debugger commands (numbers are hexadecimal, <CR> ends a line)\n"
    "  fid[.disp]  show and change a frame      r n     a frame through register n\n"
    "  l fid       a frame's links              h/H fid its hash entry / buffer\n"
    "                                                   header\n"
    "  m addr      native memory                p [n]   a PIB (own without n)\n"
    "  x           the saved registers          e       the debugger switch\n"
    "  b           breakpoints                  t       data watches\n"
    "  gl, gl-[f]  group locks: list, reset\n"
    "  i, i-[n], i s  item locks: list, reset, count\n"
    "  s n|*[+|-]  system semaphores\n"
    "  slt, sl-t, sl+t  the lock-trace switch\n"
    "  S letters   scan buffers: w f o i m h b, - reset, s count, a hash locks,\n"
    "              q age ring\n"
    "  d           write the core file          f, f!   write the buffer pool\n"
    "  Dp, Dr      pause, resume disk writes    y, y!   the semaphore bypass\n"
    "  k n, kw n   end process n (kw: wait, then kill)    kf  shut the machine down\n"
    "  g [f,d]     go on (at frame f, displacement d)\n"
    "  v           hand over to the virtual debugger\n"
    "  q, q!       quit the process             ! [cmd] the shell\n"
    "  ?           this text\n"
    "In a display: <CR> ends, Ctrl-N next, Ctrl-P previous, a value changes it.\n";

}  // namespace

// Taking sizeof works because kHelp is an array; through a pointer it would give the pointer's
// size. The 1 taken off is the closing NUL: "ab\n" occupies 4 bytes and counts as 3. len is
// written unconditionally, so it must not be null.
const char* mk_sdb_help_text(size_t* len) {
    *len = sizeof kHelp - 1;
    // The array has static storage, so the pointer stays valid until the program ends and the
    // caller must not free it.
    return kHelp;
}

// The system debugger's own state and the pieces its command files share: terminal I/O, the line
// input and the argument syntax (numbers, formats, values), output primitives and the frame lookups.
// Folder-private.
#pragma once
#include <cstdint>
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

namespace sdb {

constexpr int kLineMax = 124;        // the line buffer; a line keeps at most kLineMax - 1 characters
constexpr int kKeyNext = -1, kKeyPrev = -2, kKeyFwd = -3, kKeyFormat = -4;
constexpr char kCR = 13;
constexpr int kPibSize = 416;
constexpr int kMaxDisp = 3999;
constexpr int kFrameWindowMax = 4000;

struct state {
    bool open;
    int reason;
    char prompt;
    char line[kLineMax];
    int len;            // characters of the line, or a key code (kKey*)
    int pos;            // the line pointer
    int digits;         // digit count of the last number read
    int window;         // bytes shown and taken per step
    char fmt;           // display format: 'x', 'w' or 'c'
    PIB* exam;          // PIB under examination
    char dsel[16];      // default core-dump selection, ended by carriage return
    bool echo_sections; // the dump echoes its section letters
    uint64_t watch_addr; // the watched address that changed (entry reason 4)
};
extern state S;

inline MCB* mcb() { return reinterpret_cast<MCB*>(gmpcb.mcb); }
inline PIB* own_pib() { return reinterpret_cast<PIB*>(gmpcb.pib); }
inline uint32_t max_fid() { return q4::get_hw(&mcb()->max_fid); }
inline bool fid_ok(int64_t f) { return f >= 1 && f <= int64_t(max_fid()); }
inline PIB* pib_n(int n) { return reinterpret_cast<PIB*>(mcb()->pib_table) + n; }

// Output to the debugger's terminal.
void out(const char* text);
void out_n(const char* text, int n);
void out_c(char c);
void crlf();                    // line feed, carriage return
void hex(uint64_t v, int digits);
void prtra(uint64_t v);         // "." and the value's four words in storage order
void prtva(uint32_t fid, int disp);
void dump(const void* at, int window);   // the window in the current format, ended by "="
void cmd_err();                 // " CMD?"
void addr_err();                // line end, "ADDR"
void on_off(bool on);

// Input.
bool getcmd();                  // prompt and line; false at end of input (the line is then "q")
bool getline_raw();             // a line without a prompt
int read_answer();              // one character, echoed; -1 end of input
bool confirm();                 // "  sure?" answered "y"
char cur();                     // character at the line pointer (kCR at the end)
void skip(int n = 1);
int64_t getnum();               // "." hex or decimal, S.digits set
bool getfmt();                  // a display format at the start of the line
int getval(uint8_t* at, int window);     // 0 stored, 1 nothing, -1 refused (message written)
bool line_end();                // the line pointer is at the carriage return
// An optional "+" or "-" and a number applied to *a; false (and "ADDR") when the number is missing.
bool offset_arg(int64_t* a);

// Memory probes: a read or write of the debugged process's memory that answers false instead of
// faulting when the address is not mapped (or not writable).
bool mem_read(const void* at, void* to, int n);
bool mem_write(void* at, const void* from, int n);

// The interactive display of a native address, stepped by the window (used by "m", "p" and the
// buffer headers); modified: the header whose buffer holds the bytes, marked on a store.
void show_native(uint8_t* at, buffer_header* modified_mark);

// Commands.
void cmd_frame();
void cmd_reg_frame();
void cmd_links();
void cmd_hash(bool with_entry);
void cmd_mem();
void cmd_pib();
void cmd_regs();
void cmd_break();
void cmd_watch();
void cmd_glocks();
void cmd_ilocks();
void cmd_sems();
void cmd_scan();
void cmd_dump();
bool cmd_go();          // true: the debugger is left (an address restarts the process instead)
bool cmd_quit();        // true: the debugger is left
void cmd_kill();
void cmd_pause();
void cmd_flush();
void cmd_switch();
void cmd_bypass();
bool cmd_handover();    // true: the debugger is left
void cmd_shell();
void cmd_help();

// Puts the saved bytes of every planted breakpoint back (lift) or the traps in again, with the
// buffers' write hold dropped while lifted: the debugger's flush writes the code, not the traps.
void traps_lift(bool lift);
// Close the debugger (the process's switch raised back, the state dropped).
void cleanup();
// The data-watch check of the dispatcher.
void chktrc();
// Service 51's watch requests (argument 2 add or remove, -2 list); address: the operand pointer.
void virtrc(uint64_t address, int arg);
// Breakpoint trap: 1 served.
int chkbp(const uint64_t* regs);

}  // namespace sdb

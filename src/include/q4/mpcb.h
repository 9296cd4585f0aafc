// mpcb: the monitor control block of one process (15,464 bytes, process-private; the global instance
// is `gmpcb`). While virtual code runs, rbp holds its address. "ws" fields are word-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"
#include "q4/addr_reg.h"
#include "q4/disk_request.h"

namespace q4 {
constexpr int kBranchSlots = 213;
constexpr int kServiceSlots = 65;
// The read-descriptor table (mpcb::rfd) ends with the block, so the monitor holds 32 disks; the
// configuration's 64 are cut to this by the main entry and the boot refuses a machine with more.
constexpr int kMaxDisks = 32;
constexpr int kMaxCpArgs = 16;
}

#pragma pack(push, 1)
struct mpcb {
    uint8_t magic[2];          // 0x0000 0xFE 0xFD
    uint32_t lang_word;        // 0x0002 ws the language word of the loaded language file, 0 none
    uint8_t flags06;           // 0x0006 0x02 set by every rtn
    uint8_t unused07;
    uint8_t work[8];           // 0x0008 two ws dwords (work[0..3], work[4..7]); work[2] the
                               //        device-call byte; work[6..7] the scratch word / errno of
                               //        the Unix wrappers
    uint8_t dflags10;          // 0x0010 0x10 a register waits for the second attach pass
    Q4_GAP(0x11, 0x20);
    uint8_t hf_byte;           // 0x0020
    Q4_GAP(0x21, 0x28);
    uint16_t loop_count;       // 0x0028
    Q4_GAP(0x2A, 0x30);
    uint32_t hf_result32;      // 0x0030 ws
    Q4_GAP(0x34, 0x3C);
    uint32_t search_fid;       // 0x003C ws FID the buffer search places
    uint32_t skip_countdown;   // 0x0040 modified-skip countdown of the buffer search
    Q4_GAP(0x44, 0xB0);
    uint16_t hf_errno;         // 0x00B0
    Q4_GAP(0xB2, 0x180);
    uint8_t sigreq[24];        // 0x0180 signaler request being built
    Q4_GAP(0x198, 0x1FA);
    uint32_t cpu_clock;        // 0x01FA ws
    Q4_GAP(0x1FE, 0x7B8);
    uint64_t hf_sp;            // 0x07B8
    Q4_GAP(0x7C0, 0x820);
    uint64_t branch[213];      // 0x0820 branch table
    Q4_GAP(0xEC8, 0xFD0);
    uint8_t xlate[256];        // 0x0FD0 translate table of the scan instructions
    uint8_t xlate2[256];       // 0x10D0 translate table of the conversions
    uint8_t xlate3[256];       // 0x11D0 the case-flip table of a loaded language file
    addr_reg reg[16];          // 0x12D0 address registers R0..R15
    Q4_GAP(0x1450, 0x1460);
    uint8_t ndelims;           // 0x1460
    uint8_t unused1461;
    uint8_t delims[14];        // 0x1462
    uint8_t delim_table[256];  // 0x1470
    uint64_t devcall[16];      // 0x1570 device-call table
    uint64_t devtype[16];      // 0x15F0
    uint64_t tapeop[16];       // 0x1670
    uint64_t service[65];      // 0x16F0 service table
    uint64_t basic_ops[256];   // 0x18F8
    Q4_GAP(0x20F8, 0x21E4);
    uint32_t cur_mode;         // 0x21E4 ws mode number R1 runs in
    Q4_GAP(0x21E8, 0x21F0);
    uint32_t fid_work;         // 0x21F0 ws FID work field of the frame lookups
    Q4_GAP(0x21F4, 0x2208);
    uint64_t saved_r11;        // 0x2208
    Q4_GAP(0x2210, 0x2220);
    uint64_t free_ptr;         // 0x2220 boot-time layout pointer
    Q4_GAP(0x2228, 0x2238);
    uint64_t last_header;      // 0x2238 last buffer header of the boot layout (end of the headers)
    uint64_t connect_sp;       // 0x2240 native stack pointer of a connect call
    Q4_GAP(0x2248, 0x2268);
    uint16_t flags_hi;         // 0x2268 start-up flags bits 16..31 (the flags word is stored ws)
    uint8_t pmode;             // 0x226A 0x01 API process, 0x40 fresh start
    uint8_t pmode2;            // 0x226B
    Q4_GAP(0x226C, 0x2270);
    uint8_t dsp[4];            // 0x2270..0x2273 dispatcher flags
    Q4_GAP(0x2274, 0x227C);
    uint64_t mcb;              // 0x227C address of the MCB
    Q4_GAP(0x2284, 0x22CC);
    uint64_t pib;              // 0x22CC address of the own PIB
    uint32_t read_timeout;     // 0x22D4 ws
    uint64_t halt_addr;        // 0x22D8
    uint64_t halt_regs[15];    // 0x22E0 rdi rbp rsp rbx rdx rcx rax r8 r9 r10 r11 r12 r13 r14 r15
    Q4_GAP(0x2358, 0x23E2);
    uint8_t sdb_reason;        // 0x23E2
    uint8_t sdb_switch;        // 0x23E3
    uint8_t dbflg_hi;          // 0x23E4 second debug byte of the start-up
    uint8_t unused23e5;
    uint16_t ctx_len;          // 0x23E6 0x78 after a halt, 0x80 after a signal
    uint64_t sdb_partner;      // 0x23E8
    Q4_GAP(0x23F0, 0x2598);
    uint8_t devvec[1872];      // 0x2598 device vectors
    Q4_GAP(0x2CE8, 0x2CF8);
    int32_t pid;               // 0x2CF8 Unix pid of the process
    uint64_t pinfo;            // 0x2CFC
    Q4_GAP(0x2D04, 0x2D08);
    uint8_t generation;        // 0x2D08
    uint8_t unused2d09;
    uint8_t bw_limit;          // 0x2D0A
    uint8_t bw_gathered;       // 0x2D0B
    uint64_t bw_buffer;        // 0x2D0C
    Q4_GAP(0x2D14, 0x2D1A);
    uint8_t semops[18];        // 0x2D1A three semaphore-operation templates
    Q4_GAP(0x2D2C, 0x2D5C);
    uint64_t stack_base;       // 0x2D5C stack base of virtual code
    uint64_t teskmon_sp;       // 0x2D64
    uint16_t unused2d6c;
    int16_t lock_retry;        // 0x2D6E
    uint8_t nolock;            // 0x2D70 the process runs without locking
    uint8_t halt_code;         // 0x2D71
    int16_t brk_count;         // 0x2D72 repeated break keys
    Q4_GAP(0x2D74, 0x2D78);
    uint32_t brk_time;         // 0x2D78 Unix time of the first of them
    Q4_GAP(0x2D7C, 0x2D8B);
    uint8_t odbc;              // 0x2D8B
    Q4_GAP(0x2D8C, 0x2E68);
    int32_t ftty[4];           // 0x2E68 in, out, err, dly
    uint64_t stacked_input;    // 0x2E78 stacked log-on input (NUL-terminated), null when none
    uint64_t ttynm;            // 0x2E80 terminal name

    uint16_t line;             // 0x2E88 line number (PIB number)
    uint16_t line1;            // 0x2E8A line number + 1
    uint8_t termctl[4];        // 0x2E8C
    Q4_GAP(0x2E90, 0x2E98);
    uint8_t is_printer;        // 0x2E98
    uint8_t is_p_printer;      // 0x2E99 parallel printer
    Q4_GAP(0x2E9A, 0x30CC);
    uint32_t clock_ms;         // 0x30CC ws
    uint32_t clock_day;        // 0x30D0 ws
    Q4_GAP(0x30D4, 0x3204);
    uint64_t release_label;    // 0x3204
    Q4_GAP(0x320C, 0x322C);
    disk_request req;          // 0x322C the process's own disk request
    int32_t wfd[57];           // 0x3264 write descriptors, indexed by the DCB's fd_off
    uint8_t hostcall[0x280];   // 0x3348 host-function call area
    uint64_t pfunctbl[16];     // 0x35C8
    Q4_GAP(0x3648, 0x3658);
    uint8_t g_clear0;          // 0x3658 gate area (cleared from here to entry_buf at every call)
    uint8_t g_count;           // 0x3659
    uint8_t g_class;           // 0x365A
    uint8_t g_clear3;
    uint32_t g_func;           // 0x365C ws function number
    uint16_t g_clear60;
    uint8_t g_op;              // 0x3662
    uint8_t g_clear63[5];
    uint64_t entry_buf;        // 0x3668 buffer of the entry-table frame, 0 while being read
    uint64_t import_tbl;       // 0x3670 ld_import_lx64
    uint64_t resume_addr;      // 0x3678 virtual-code resume address
    uint32_t retcode;          // 0x3680 ws return code of the process
    uint32_t unused3684;
    uint64_t cp_args[16];      // 0x3688 gate argument block
    uint32_t sig_code;         // 0x3708 ws signal code kept while the CPU time is charged
    uint8_t term_info[8];      // 0x370C data of the terminate event (nothing writes it)
    uint32_t sig_deferred;     // 0x3714 work a signal left for the dispatcher (mon::SIGD_* bits)
    Q4_GAP(0x3718, 0x3820);
    uint8_t private_pib[416];  // 0x3820 the PIB of a process without a line. Not in the gap
                               //        after hf_sp, where it would overlap the branch table.
    Q4_GAP(0x39C0, 0x3BE8);
    int32_t rfd[32];           // 0x3BE8 read descriptors, indexed by the DCB's fd_off
};
#pragma pack(pop)

static_assert(sizeof(mpcb) == 15464);
Q4_AT(mpcb, lang_word, 0x02); Q4_AT(mpcb, flags06, 0x06);   Q4_AT(mpcb, work, 0x08);     Q4_AT(mpcb, dflags10, 0x10); Q4_AT(mpcb, hf_byte, 0x20);
Q4_AT(mpcb, loop_count, 0x28); Q4_AT(mpcb, hf_result32, 0x30); Q4_AT(mpcb, search_fid, 0x3C);
Q4_AT(mpcb, skip_countdown, 0x40); Q4_AT(mpcb, hf_errno, 0xB0); Q4_AT(mpcb, sigreq, 0x180);
Q4_AT(mpcb, cpu_clock, 0x1FA); Q4_AT(mpcb, hf_sp, 0x7B8);  Q4_AT(mpcb, branch, 0x820);  Q4_AT(mpcb, xlate, 0xFD0);
Q4_AT(mpcb, xlate2, 0x10D0);  Q4_AT(mpcb, reg, 0x12D0);    Q4_AT(mpcb, reg[8], 0x1390); Q4_AT(mpcb, reg[15], 0x1438);
Q4_AT(mpcb, ndelims, 0x1460); Q4_AT(mpcb, delims, 0x1462); Q4_AT(mpcb, delim_table, 0x1470);
Q4_AT(mpcb, devcall, 0x1570); Q4_AT(mpcb, devtype, 0x15F0); Q4_AT(mpcb, tapeop, 0x1670);
Q4_AT(mpcb, service, 0x16F0); Q4_AT(mpcb, basic_ops, 0x18F8); Q4_AT(mpcb, cur_mode, 0x21E4);
Q4_AT(mpcb, fid_work, 0x21F0); Q4_AT(mpcb, saved_r11, 0x2208); Q4_AT(mpcb, free_ptr, 0x2220);
Q4_AT(mpcb, connect_sp, 0x2240); Q4_AT(mpcb, pmode, 0x226A); Q4_AT(mpcb, dsp, 0x2270); Q4_AT(mpcb, mcb, 0x227C);
Q4_AT(mpcb, last_header, 0x2238); Q4_AT(mpcb, pib, 0x22CC);     Q4_AT(mpcb, read_timeout, 0x22D4); Q4_AT(mpcb, halt_addr, 0x22D8);
Q4_AT(mpcb, halt_regs, 0x22E0); Q4_AT(mpcb, sdb_reason, 0x23E2); Q4_AT(mpcb, sdb_switch, 0x23E3);
Q4_AT(mpcb, ctx_len, 0x23E6); Q4_AT(mpcb, sdb_partner, 0x23E8); Q4_AT(mpcb, devvec, 0x2598);
Q4_AT(mpcb, pinfo, 0x2CFC);   Q4_AT(mpcb, generation, 0x2D08); Q4_AT(mpcb, bw_limit, 0x2D0A);
Q4_AT(mpcb, bw_gathered, 0x2D0B); Q4_AT(mpcb, bw_buffer, 0x2D0C); Q4_AT(mpcb, semops, 0x2D1A);
Q4_AT(mpcb, stack_base, 0x2D5C); Q4_AT(mpcb, teskmon_sp, 0x2D64); Q4_AT(mpcb, lock_retry, 0x2D6E);
Q4_AT(mpcb, nolock, 0x2D70);  Q4_AT(mpcb, halt_code, 0x2D71); Q4_AT(mpcb, odbc, 0x2D8B); Q4_AT(mpcb, ftty, 0x2E68);
Q4_AT(mpcb, ftty[1], 0x2E6C); Q4_AT(mpcb, line, 0x2E88);   Q4_AT(mpcb, line1, 0x2E8A);  Q4_AT(mpcb, termctl, 0x2E8C);
Q4_AT(mpcb, is_printer, 0x2E98); Q4_AT(mpcb, clock_ms, 0x30CC); Q4_AT(mpcb, clock_day, 0x30D0);
Q4_AT(mpcb, release_label, 0x3204); Q4_AT(mpcb, req, 0x322C); Q4_AT(mpcb, wfd, 0x3264);
Q4_AT(mpcb, hostcall, 0x3348); Q4_AT(mpcb, pfunctbl, 0x35C8); Q4_AT(mpcb, g_count, 0x3659);
Q4_AT(mpcb, g_class, 0x365A); Q4_AT(mpcb, g_func, 0x365C); Q4_AT(mpcb, g_op, 0x3662); Q4_AT(mpcb, entry_buf, 0x3668);
Q4_AT(mpcb, import_tbl, 0x3670); Q4_AT(mpcb, resume_addr, 0x3678); Q4_AT(mpcb, retcode, 0x3680);
Q4_AT(mpcb, cp_args, 0x3688); Q4_AT(mpcb, rfd, 0x3BE8);
Q4_AT(mpcb, flags_hi, 0x2268); Q4_AT(mpcb, dbflg_hi, 0x23E4); Q4_AT(mpcb, pid, 0x2CF8);
Q4_AT(mpcb, brk_count, 0x2D72); Q4_AT(mpcb, brk_time, 0x2D78); Q4_AT(mpcb, stacked_input, 0x2E78);
Q4_AT(mpcb, ttynm, 0x2E80); Q4_AT(mpcb, is_p_printer, 0x2E99); Q4_AT(mpcb, sig_code, 0x3708);
Q4_AT(mpcb, term_info, 0x370C); Q4_AT(mpcb, sig_deferred, 0x3714); Q4_AT(mpcb, private_pib, 0x3820);

// Dispatcher flag bits (mpcb::dsp[0] .. dsp[3]).
namespace q4 {
constexpr uint8_t kD0Attached = 0x80;    // dsp[0]
constexpr uint8_t kD1Reload = 0x80;      // dsp[1]
constexpr uint8_t kD1PcbAttach = 0x40;
constexpr uint8_t kD1End = 0x20;
constexpr uint8_t kD2Resume = 0x80;      // dsp[2]
constexpr uint8_t kD2Trace = 0x40;
constexpr uint8_t kD2Slice = 0x04;
constexpr uint8_t kD2Watch = 0x01;
}

extern "C" mpcb gmpcb;   // the process's monitor control block (defined by the monitor)

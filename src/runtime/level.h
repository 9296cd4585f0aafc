// Program levels: the 16-slot per-level arrays, memory with recovery from exhaustion, run-time
// errors and aborts, breaks and signals, and the level's pending message.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/call_stack.h"
#include "q4/descr.h"
#include "q4/level_state.h"
#include "q4/sdata.h"
#include "monitor/gate/gate.h"

constexpr int Q4_LEVELS = 16;

extern "C" {

typedef void (*sighndl_t)(int);
typedef level_exit_t (*wrphndl_t)(int);

extern void* __CPid[Q4_LEVELS];                  // gate context of each level
extern level_state_t* __structure[Q4_LEVELS];    // run-time record of each level
extern call_stack_t* __call_stack[Q4_LEVELS];    // running program of each level
extern descr_t* __common[Q4_LEVELS];             // unnamed COMMON block
extern int32_t __common_size[Q4_LEVELS];         // its size in bytes
extern void* __debugger[Q4_LEVELS];
extern sighndl_t __sighndl[Q4_LEVELS];
extern wrphndl_t __wrphndl[Q4_LEVELS];
extern int32_t __lineno[Q4_LEVELS];
extern int32_t __inmat[Q4_LEVELS];
extern void* m_pPyRT[Q4_LEVELS];

extern int32_t __break;        // non-zero while a break or signal waits
extern int32_t __sig_num;      // pending signal or request; -10 during a level's clean-up
extern int32_t __start_level;  // first level the run time started on; -1 before
extern void* __statp;          // status record of the module being started or called
extern char* __modname;        // name of the program being started
extern int32_t __wrappingup;   // set once a wrap-up has begun
extern int32_t __nobreak;      // BREAK OFF in force

// Memory.
void* _P_mem_alloc(size_t size);
void* _P_mem_calloc(size_t size);
void* _P_mem_realloc(void* p, size_t size);
void _P_mem_free(void* p);
void _mem_error(int code, int size);
// The system allocator behind the three, replaceable (tests make it fail), and the sleep between
// the second and third attempt.
extern void* (*_P_sys_malloc)(size_t);
extern void* (*_P_sys_calloc)(size_t, size_t);
extern void* (*_P_sys_realloc)(void*, size_t);
extern unsigned (*_P_sys_sleep)(unsigned);
void _P_log_entry(void);
void _P_log_return(void);
void _P_mem_print_entries(void);

// Errors and aborts.
void _P_err_msg(int message, int argument, sdata_t* s);
void _P_err_num(int n);
void _P_abort_msg(int message, int n, sdata_t* s);
void _P_abort(int n);
void _P_abort_not_loaded(int code, sdata_t* modname);
int _P_c_mod_name(char** name);

// Breaks and signals.
void _P_handle_sig(int n);
void _P_do_break(void);

// Messages.
void _P_build_msg(sdata_t* s);
void _P_out_msg(void);

// The interrupt routine of a program level: 1 with it in *handler (null for none) when the level has
// its run-time record, else 0. The host's signal handler reaches it through its slot
// vm_up.level_handler, which the product fills before tesk_init.
int _P_level_handler(int level, sighndl_t* handler);

// The record with which the machine's virtual code starts a program level (seven words, as the
// loader fills it): the main module's image, its entry, the module image address (the main node is
// built in the 128 bytes before it), a loader word, the address of the level's __CPid slot (filled
// by Pstartup), the status record and a loader word.
struct level_start_rec {
    void* image;
    void (*entry)(void);
    char* module;
    int64_t loader3;
    void** cpid_slot;
    void* statp;
    int64_t loader6;
};
// The main node of the level's module list, built before the module image.
struct level_main_node {
    uint64_t rec[7];
    level_main_node* prev;
    level_main_node* next;
};
constexpr int LEVEL_NODE_ROOM = 128;
constexpr int LEVEL_IMAGE_NAME_AT = 128;   // the image's full name

// Host slot 72: connects the current level to the monitor for the module in rec and makes it the
// level's main program; the new gate context, or null when the connect failed (__CPid unchanged).
void* Pstartup(level_start_rec* rec);

// The query processor's subroutine server (qpserver.cpp): host slot 46 describes its native entry
// in rec (a control block and a stack made when rec has none) and returns rec; the entry serves the
// query processor's subroutine calls until its level ends through the exit routine.
level_start_rec* _P_access_load(level_start_rec* rec);
void _P_access_init(void);
void _P_access_exit(int code);

// Level start and end (what the run time needs of the interpreter's level handling).
void _P_main_init(void);
[[noreturn]] void _P_wrapup(int exit_code, int flag);
level_exit_t _P_cleanup_all(int flag);
// Called by the wrap-up with its exit code: when a host program's subroutine call (_CP_callv) is in
// progress on the current level, the called programs' frames go back and the call returns its
// failure (_CP_call_ended tells the code), the level and the session going on; otherwise it returns
// and the level ends.
void _P_host_call_end(int exit_code);
// A module the loader refused before it ran: a host program's subroutine call in progress on the
// current level returns as a call of no such subroutine (_CP_call_ended answers 0); otherwise it
// returns and the caller wraps the level up.
void _P_host_call_refused(void);
// 1 when a host program's subroutine call is in progress on the current level (its end comes back
// to the call), else 0.
int _P_host_call_on_level(void);

// COMMON blocks and the variables of a program frame (common.cpp).
// Makes the level's unnamed COMMON bytes long (0 removes it), releasing the descriptors it drops.
int _P_adjust_common(int bytes);
// The named COMMON block of that name with count descriptors, created on first use; another count
// for an existing name is fatal run-time error 41. A temporary name is consumed.
descr_t* _P_ncommon_get(sdata_t* name, int count);
// The process's named COMMON blocks (an empty head node, then one node per block), null before any.
extern void* __ncommon;
// Frees every named COMMON block and the string cache (host slot 45).
void _P_ncommon_free(void);
// 1 when p is a named COMMON block's name, descriptor block or the string of one of its variables.
int _P_is_ncommon(void* p);
// Marks the k-th FILE variable of the named COMMON blocks whose file has no directly readable groups
// (and is not marked yet) and answers its new base word; 0 when there are fewer than k.
int _P_ncom_rfd(int k);
// Assigns value (a marked string: one leading byte, the text, 0xFF) to variable i of the named COMMON
// block name (marked the same way; null for "@"): 0, or -1 when there is no such block or variable.
int _P_ncommon_assign(const char* name, unsigned i, const char* value);
// Hooks of the program start that have nothing to do here.
void* _P_make_symbols(void* a, void* b, int n);
void _P_make_ncommon_symbols(void* a, void* b, int n);
// Releases the variables of a program frame.
void _P_free_symbols(call_stack_t* cs);
// Grows the GOSUB stack of a host-started level by 8 entries (the first block, of capacity 8, is
// the level's own and is not freed).
void _P_gosub_grow(int16_t** base, int16_t** limit, int16_t** top);

}  // extern "C"

// The current level's record (may be null) and the running program's precision (0 without one).
inline level_state_t* _P_ls() { return __structure[__level & 15]; }
inline call_stack_t* _P_cs() { return __call_stack[__level & 15]; }
inline int _P_precision() {
    call_stack_t* cs = __call_stack[__level & 15];
    return cs ? cs->precision : 0;
}

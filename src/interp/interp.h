// The BASIC interpreter's public entries: object-module verification and relocation, the
// interpreter loop, program entries and level exit, and the 32-bit operand decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/call_stack.h"
#include "q4/descr.h"
#include "q4/interp_ctx.h"
#include "q4/objhdr.h"
#include "interp/slots.h"

// Offsets in a program image (the data of a program-cache block, or a private image).
namespace pld_img {
constexpr int FLAGS = 4;
constexpr int OBJ_SIZE = 32;     // size of the object module in bytes; 0 when the loader did not say
constexpr int ENTRY = 40;
constexpr int LOADING = 96;      // loading flag: not verified yet
constexpr int NAME = 128;
constexpr int OBJECT = 256;      // the object module
}  // namespace pld_img

constexpr int tesk_interp_stack_size = 100000;
// Verification failures, as tesk_interp_check reports them (0 = the module may run).
namespace vobj_err {
constexpr int OK = 0;
constexpr int MAGIC = 1;        // neither form of the magic
constexpr int HDR_SUM = 2;      // header checksum differs
constexpr int VERSION = 3;      // version is not interp_base_version
constexpr int TRUNCATED = 4;    // an area lies beyond the module's size, or counts out of range
constexpr int OBJ_SUM = 5;      // whole-object checksum differs
constexpr int CODE = 6;         // an empty slot, an instruction running past the code end
constexpr int OPERAND = 7;      // an operand index beyond the module's counts
constexpr int BRANCH = 8;       // a branch or label outside the code or between instructions
constexpr int TABLE = 9;        // a table entry (string offset, named COMMON, array) out of range
}  // namespace vobj_err

extern "C" {

// The scratch descriptor that 32-bit constant operands are copied into.
extern descr_t tmp_descr;

// Object modules.
int tesk_interp_verify(objhdr_t* hdr);
int tesk_interp_reloc(objhdr_t* hdr);
int32_t gen_interp_sum_hdr(objhdr_t* hdr);
int32_t gen_interp_sum_total(objhdr_t* hdr, void* code);
// Verification of a module of nbytes bytes (0: size unknown, areas not checked against it); converts
// a module of the other byte order in place. Returns a vobj_err code.
int tesk_interp_check(objhdr_t* hdr, size_t nbytes);
// The same, telling through tables_inside whether every table was found inside the module (and is
// native now), so that its checksum can be computed.
int tesk_interp_check_ex(objhdr_t* hdr, size_t nbytes, int* tables_inside);
// Relocation with a known size: tesk_interp_check, then relocated = 1. 1 on success, else 0.
int tesk_interp_reloc_n(objhdr_t* hdr, size_t nbytes);
// The text of a vobj_err code.
const char* tesk_interp_errtext(int code);

// The interpreter loop.
int tesk_interp(interp_result_t* res, objhdr_t* hdr, char* name1, char* name2, int nargs, descr_t* args,
                arr_entry_t* arrs);
void* tesk_interp_push_stack(void** holder, size_t size);
void tesk_interp_pop_stack(void** holder, void* frame);
// Called by the level's clean-up: unlinks every record of the level's call stack and gives back the
// frames of the interpreted programs among them (their variables released, a frame inside the
// level's pool left to the pool, any other freed). Records of others are only unlinked.
void tesk_interp_release(int level);
// The place in the frame (locals, COMMON or a named COMMON block) that the module's array table
// gives array k; null for an argument array or one without a place. An array whose elements lie
// there must not have them freed: re-dimensioning it first moves it into a block of its own, which
// the activation's end gives back.
descr_t* tesk_interp_array_home(interp_ctx_t* ctx, int k);
// Called, when set, with the context of a main program that has ended, before its level is wrapped
// up (how a tool or a test sees the program's variables).
extern void (*tesk_interp_end_hook)(interp_ctx_t* ctx);

// Program entries and level exit.
int _P_vm_interp_sub(int nargs, descr_t* args, void* arrs);
int _P_vm_interp_main(void);
void _P_vm_interp_exit(int code);
void _P_init_shell_variables(interp_ctx_t* ctx);

// Current source line of a program record.
int _P_get_line(call_stack_t* cs);
// Gives the run time the interpreter's part of a level's clean-up and its source lines (the run
// time's hook table). tesk_interp calls it on every program start, so no start-up needs to.
void tesk_interp_init(void);

// The host-function call of BASIC programs: calls the function that number names (host-function
// number: table in bits 12-15, argument count in 8-11, slot in 0-7) with the argument words; *err
// gets 138 for a table or slot that does not exist. Filled by the product's start-up (the host's
// tables); while it is null every host-function call is error 138.
extern int64_t (*interp_host_call)(unsigned number, const int64_t* args, int* err);

// The DEBUG statement: enters the symbolic debugger as a break does.
void _P_debug(void);

// The loader and the shared program cache.
// Finds or loads the program req->name names and fills req's entry, statp and modname (and
// __modname); 0, or the loader's negative error.
int Pload(void* cpid, pload_req_t* req);
// The name of the program being started and the text after its first blank (pointers that stay
// valid until the next call); null for either when there is none.
void _P_get_load_info(char** name, char** rest);
// Ends the level's use of the program cache.
void pld_cleansub(void);

// 32-bit operand of the instruction at pc whose first word is pc[word].
descr_t* _P_get_arg_W(uint16_t* pc, int word, interp_ctx_t* ctx);

}  // extern "C"

// Scale tables by precision 0..9.
extern const double i_s_down[10];
extern const double i_s_m_down[10];
extern const double i_s_up[10];
extern const int32_t power[10];

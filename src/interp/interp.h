// The BASIC interpreter's public entries: object-module verification and relocation, the
// interpreter loop, program entries and level exit, and the 32-bit operand decoder.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include "q4/call_stack.h"
#include "q4/descr.h"
#include "q4/interp_ctx.h"
#include "q4/objhdr.h"
#include "q4/pload_req.h"
#include "interp/slots.h"

// Offsets in a program image (the data of a program-cache block, or a private image).
namespace pld_img {
constexpr int IN_USE = 0;        // 0 while the image is in use
constexpr int FLAGS = 4;
constexpr int NEXT = 8;          // next image in the hash bucket
constexpr int PREV = 16;         // previous image in the bucket, 0 at the head
constexpr int STAMP = 24;        // stamp of the object, compared on lookup
constexpr int USERS = 28;        // processes holding the image
constexpr int OBJ_SIZE = 32;     // size of the object module in bytes; 0 when the loader did not say
constexpr int ENTRY = 40;
constexpr int W48 = 48;          // the loader's words, 0 when allocated
constexpr int W80 = 80;
constexpr int OWNER = 88;        // the executable that made it (the address of its __statp)
constexpr int LOADING = 96;      // loading flag: not verified yet
constexpr int NAME = 128;        // full name
constexpr int KEY = 192;         // cache key (63 characters and a NUL)
constexpr int ITEM = 200;        // the item-name part of the key
constexpr int OBJECT = 256;      // the object module
}  // namespace pld_img

// Image flags (pld_img::FLAGS).
constexpr int32_t IMG_KEPT = 0x04;          // not freed when its users reach 0
constexpr int32_t IMG_PRIVATE = 0x08;       // private heap image
constexpr int32_t IMG_EXACT = 0x10;         // its name is compared exactly, else without case
constexpr int32_t IMG_PRIVATE_NODE = 0x20;  // private heap image with a node block of its own
constexpr int32_t IMG_NEW = 0x40;           // newly allocated
constexpr int32_t IMG_OBSOLETE = 0x80;      // a newer copy is to be loaded

// pld_mchk: kinds of memory asked for, and the modes in and out.
constexpr int PLD_KIND_MAIN = 0;
constexpr int PLD_KIND_SUB = 1;
constexpr int PLD_MODE_NEW = 0;             // out: a new shared image, the caller loads it
constexpr int PLD_MODE_PRIVATE = 0x10000;   // in: private asked for; out: private, the caller loads it
constexpr int PLD_MODE_LOADED = 0x20000;    // out: a shared image loaded already
constexpr int PLD_MODE_FROM_END = 0x40000;  // in: a shared block from the end of the segment
constexpr long PRIVATE_EXTRA = 136;         // a private program image's room beyond its size
// pld_mem_init modes.
constexpr int PLD_INIT_ZERO = -99;          // zero the whole segment, then initialise
constexpr int PLD_INIT = 0;                 // initialise the table and the block list
// Waits for another process's load: naps of 200 ms, then of 500 ms.
constexpr int LOAD_WAIT_SHORT = 61;
constexpr int LOAD_WAIT_LONG = 101;

// The node of a level's module list, in the 128 bytes before the module image address.
struct pld_node_t {
    void* image;            // the module's image
    pload_entry_t entry;
    char* module;           // module image address (the node lies PLD_NODE_ROOM before it)
    int64_t loader3;        // the loader's fourth result word
    void** cpid_slot;       // the level's __CPid slot
    void* statp;            // address of the word holding the image
    int64_t loader6;        // the loader's seventh result word
    pld_node_t* prev;
    pld_node_t* next;
    pload_entry_t entry_copy;
    int64_t loader3_copy;
};
constexpr int PLD_NODE_ROOM = 128;
static_assert(sizeof(pld_node_t) == 0x58 && sizeof(pld_node_t) <= PLD_NODE_ROOM);

// Statistics of the cache (addresses as 32-bit values).
struct pld_status_t {
    uint32_t base, size, buckets, table, used, free, used_bytes, table_end, end;
};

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
constexpr int TEMPORARY = 10;   // a string temporary read by a second instruction after one write
constexpr int CONSTANT_RESULT = 11;  // a constant named as an instruction's result
constexpr int REFERENCE = 12;   // a reference slot beyond the arguments used before any binding
constexpr int TOO_LARGE = 13;   // a module whose flow is too large to check
constexpr int UNWRITTEN = 14;   // a string temporary read where a path did not write it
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
// The same answering the vobj_err code, and through *word (may be null) the instruction refused.
int tesk_interp_reloc_at(objhdr_t* hdr, size_t nbytes, int64_t* word);
// The same, telling through *word the code word (from 0) of the instruction refused, or -1 when the
// fault lies in no one instruction (word may be null).
int tesk_interp_check_at(objhdr_t* hdr, size_t nbytes, int* tables_inside, int64_t* word);
// The text of a vobj_err code.
const char* tesk_interp_errtext(int code);
// The reason a module was refused, naming the instruction at code word `word` (its handler and code
// byte) when word is one: "let_dd_1410 at code byte 4: operand outside the module's areas". As
// snprintf: the length the text needs.
int tesk_interp_fault_text(const objhdr_t* hdr, int code, int64_t word, char* buf, size_t n);

// The interpreter loop.
int tesk_interp(interp_result_t* res, objhdr_t* hdr, char* name1, char* name2, int nargs, descr_t* args,
                arr_entry_t* arrs);
void* tesk_interp_push_stack(void** holder, size_t size);
void tesk_interp_pop_stack(void** holder, void* frame);
// Called by the level's clean-up: unlinks every record of the level's call stack above keep (all of
// them when keep is null) and gives back the frames of the interpreted programs among them (their
// variables released, a frame inside the level's pool left to the pool, any other freed). Records
// of others are only unlinked.
void tesk_interp_release(int level, call_stack_t* keep);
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

// A request to end the process came (a signal handler calls it; it only sets flags): every program
// of the current level stops at its next instruction and enters the machine once, where the request
// is served; a program that goes on runs as fast as before. tesk_interp_look_asked stays set until a
// program has looked.
void tesk_interp_look(void);
extern volatile sig_atomic_t tesk_interp_look_asked;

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
// The host-function call of table 12, the Python bridge's: the bridge reads its arguments from the
// context (temporaries, parameter descriptors and the argument index list the parameter
// instructions filled) and returns the call's integer result. It may store the result itself, by
// the descriptor rules, into the call's target or the target of the store that follows the call;
// it then leaves pc past what it stored. Filled by the bridge at start-up; while it is null,
// table 12 goes through interp_host_call as any other table.
extern int64_t (*interp_pyfunc)(interp_ctx_t* c);

// The DEBUG statement: enters the symbolic debugger as a break does.
void _P_debug(void);

// The loader and the level's module list (loader.cpp).
// Finds the program req->name names among the level's modules, or has the machine's loader load it
// (gate::LOAD), and fills req's entry, statp and modname (and __modname); 0, or the loader's
// negative error.
int Pload(void* cpid, pload_req_t* req);
// 1 when the image name equals the requested name (ended by 0xFF), letters folded unless exact.
int Pld_eq(const char* image_name, const char* name, int exact);
// The node of a loaded, not obsolete module of the current level whose cache key is the name (text
// from its second byte); null when there is none (host slot 92).
pld_node_t* Pfind(const char* name);
// Marks the module of that name (its cache key, text from the name's second byte) obsolete: the
// level's modules of that key on every level from the current one down and the shared cache's image
// of that key, so that every process that holds it loads a new copy at its next CALL. 1 when any
// was marked, else 0 (host slot 74).
int PLD_Obsolete(const char* name);
// The text describing the n-th loaded module of levels 0.. __level into out, which holds size bytes
// (the text is cut to fit, always ended by a zero byte; nothing for a size below 1); its length, 0
// when there is none (host slot 77: the caller passes its buffer's size as the third argument).
int PLD_ListModes(char* out, int n, int size);
// The main node of the level whose gate context is cpid, null when the level has no modules.
pld_node_t* pld_main_node(void* cpid);
// The name of the program being started and the text after its first blank (pointers that stay
// valid until the next call); null for either when there is none.
void _P_get_load_info(char** name, char** rest);
// Fills the host slots of the loader and the cache, the host's call of pld_mem_init and the run
// time's calls of the loader (host_slots.cpp; the product's start-up calls it).
void interp_host_slots_fill(void);

// The shared program cache (pcache.cpp) over the BASIC segment: base and size as this process
// attached it (null and 0: no cache), then pld_mem_init finds or makes its structures.
void pld_attach(char* base, long size);
int pld_mem_init(int mode);
char* pld_mchk(const char* key, long size, int kind, int* mode, int32_t stamp, long* shared_size);
char* pld_mem_alloc(const char* key, long size, int32_t stamp, int from_end);
char* pld_mem_get(long size, int from_end);
void pld_mem_free(char* img);
int pld_kill(const char* key);
// Marks the shared image of the key obsolete, under the cache's lock: 1 when there was one.
int pld_obsolete_key(const char* key);
void pld_cleanmain(pld_node_t* node);
// Ends the level's use of its modules: every node after the main program's is released.
void pld_cleansub(void);
// The number of arguments the module of a load request's status pointer takes (0 for one that
// takes none), read in the module's byte order; RT_MODULE_MAIN for a main program, RT_MODULE_UNKNOWN
// when it has no header the interpreter knows (runtime/hooks.h).
int pld_module_args(void* statp);
// The monitor's unload of the current level and of one module (host slot 75; host_slots.cpp).
void pld_cleanup(pld_node_t* node);
// The fields of cache block n (from 1) into out, which holds size bytes (cut to fit, ended by a zero
// byte; nothing for a size below 1); the length written, 0 when there is no such block (host slot
// 40: the caller passes its buffer's size as the third argument).
int pld_shmem_info(int n, char* out, int size);
int pld_mem_status(pld_status_t* st);
void* pld_mem_calloc(int ignored, long size);
int pld_Pb(volatile int32_t* lock);
void pld_Vb(volatile int32_t* lock);
// The nap between tries of the lock word and the waits for a load (the host's nap; tests shorten it).
extern int (*pld_nap)(int ms);

// 32-bit operand of the instruction at pc whose first word is pc[word].
descr_t* _P_get_arg_W(uint16_t* pc, int word, interp_ctx_t* ctx);

}  // extern "C"

// Scale tables by precision 0..9.
extern const double i_s_down[10];
extern const double i_s_m_down[10];
extern const double i_s_up[10];
extern const int32_t power[10];

// The symbolic debugger's state and the pieces its files share: the per-level state and module
// records, terminal output and input, the command lexer, variable references and values. Plain
// records only: the command loop may end the program by a wrap-up that leaves every frame.
// Folder-private.
#pragma once
#include <cstdint>
#include "q4/call_stack.h"
#include "q4/descr.h"
#include "q4/interp_ctx.h"
#include "q4/objhdr.h"
#include "q4/sdata.h"

namespace bdb {

// Symbol numbers of a module record; the line pseudo-variable "$" and "no symbol" are not symbols.
constexpr int kLineVar = -1;
constexpr int kNoSym = -2;
// Subscripts: none given, and the whole value of a variable that is no array.
constexpr int kNoSub = -1;
constexpr int kWhole = -2;

// Entry reasons.
namespace why {
constexpr int NONE = 0, STEP = 1, BREAK = 2, BREAK2 = 4, BREAKPOINT = 8, ERROR = 16, MODAL = 32;
}
// The modal trace word's events, ORed in by the interpreter.
namespace modal {
constexpr int ON = 1, ENTERED = 2, RETURNED = 4, OTHER = 8;
}
// Module option flags the debugger reads.
namespace opt {
constexpr int32_t NO_DEBUG_START = 0x80, MARK_C = 0x200, EXACT_NAMES = 0x1000;
}
// Symbol flags beyond the loader's (q4/objhdr.h): named COMMON block in the low byte.
constexpr uint32_t kSymNamedCommon = 0x1000;
constexpr uint32_t kSymArgNumber = 0xFF;
// The level's mode bit that starts every main program in the debugger.
constexpr int32_t kStartInDebugger = 0x10000000;

// Lexer tokens.
namespace tok {
constexpr int IDENT = 8, NUMBER = 10, STRING = 19, END = 255, BAD = 128, STAR = '*', TCL = 35, SHOW = 31;
}

struct brk_t {
    int used;
    int var, row, col;      // the variable (or kLineVar) and its subscripts
    char op;                // '=', '<', '>', '#' not equal, '~' changed
    descr_t value;          // the constant, or for '~' the value last seen
    int var2, row2, col2;   // a variable to compare with (kNoSym: the constant)
};

struct trc_t {
    int used;
    int var, row, col;
    int dump;
};

struct info_t {
    sdata_t* source;        // the program's source item (VAR), loaded on demand
    int src_lines;
    char name1[64];         // the program's file and item names
    char name2[64];
    int has_breaks;
    int nbreak;             // entries 1..nbreak
    brk_t* breaks;
    int ntrace;
    trc_t* traces;
    vobj_sym_t* syms;       // the running activation's symbol records (offsets rescaled)
    objhdr_t* hdr;          // the module, for the names and the checksums
    int32_t options;
    call_stack_t* cs;       // the module's current program record, or null
    info_t* next;
};

struct state_t {
    info_t* infos;
    int64_t exec_step, steps_left;
    int64_t break_pass, passes_left;
    int64_t win_start, win_len;
    int trace_on;
    int display_mode;       // 0 nothing, 1 list when stepping, 2 list at every stop
    // Lexer.
    int64_t num_i;
    double num_r;
    char str[256];
    int ident;              // symbol number of the last identifier, or kNoSym
    char ident_name[64];
    const char* cur;
    char line[256];
    char term;              // the key that ended the command line
    int leave;
    int reason;
    info_t* view;
    info_t* exec;
    descr_t line_descr;
    int to_printer;
    call_stack_t* return_target;
    call_stack_t* step_only_in;
    int64_t err_num;
};

// The level's state (null before the first use).
state_t* st();
int level();

// Terminal output: d_out through the terminal or, with printer output on, PRINT.
void d_out(const char* text, int n, bool to_terminal);
void d_print(const char* text);        // a new line, then the text
void d_print_n(const char* text);      // the text
void d_crt(const char* text);
void d_crt_n(const char* text);
void d_print_s(sdata_t* s);            // a string block (a TMP one is freed)
// Reads a line with the prompt character into buf (at most 255 bytes); the key that ended it, or -1
// when the terminal is gone.
int d_input(char prompt, char* buf);

// Error texts.
void err_bad_dcmd();
void err_bad_dsub();
void err_dtbl_full();
void err_dundef();
void err_duninit();
void err_dundef_arr();
void err_no_dsource();
// The source item of a module: file (the first word of name1) and item name2; null when unreadable.
sdata_t* read_source(const char* file, const char* item);
void first_word(const char* name1, char* out, size_t n);
// The "edit" command (bdb_edit.cpp).
void cmd_edit();
void err_no_dsupport();
void err_no_sym();
void err_stk_empty();
void err_mod_inactive();
void err_no_trace_entry();

// Lexer.
int ddlex();
int peek_char();

// Module records.
// The name a program's record is shown and found by: its item name, or its name alone.
const char* program_name(const call_stack_t* cs);
info_t* get_info(call_stack_t* cs);
info_t* get_module(const char* name);
void free_info_list(state_t* s);
bool any_breaks(state_t* s);
void recount_breaks(info_t* in);
void update_breaks(info_t* in);
int eval_breaks(int line);
void display(int line);
void disp_trace_values();
int do_debugger(int line);
int do_cmd(int line);

// Symbols and values.
const char* sym_name(info_t* in, int sym);
int sym_count(info_t* in);
int get_ident(info_t* in, const char* name);
descr_t* get_base_add(info_t* in, int sym);
bool is_array(info_t* in, int sym);
// Parses a variable reference at the lexer (the token already read); the symbol or kNoSym.
int do_var(int token, int* row, int* col, bool must_end, bool check);
// The value of a reference, copied into out (the caller releases it); false for none.
bool value_of(info_t* in, int sym, int row, int col, descr_t* out);
void disp_var_name(info_t* in, int sym, int row, int col);
int disp_var(info_t* in, int sym, int row, int col, bool show_name, bool dump);
int edit_var(info_t* in, int sym, int row, int col, bool show_name, bool edit, bool dump);
void do_show_var(bool edit);
int get_exp(int token, descr_t* out);
int64_t get_int_exp(int token, bool* ok);
void print_exp(int token);
void disp_break(info_t* in, const brk_t* b);
void disp_trace(info_t* in, const trc_t* t);
int list_lines(info_t* in, int64_t from, int64_t to);
void do_list();
void do_z();
void do_where(bool stack);
void dd(const descr_t* d);
// A descriptor's value as text (TMP or the descriptor's own string).
sdata_t* text_of_value(descr_t* d);

}  // namespace bdb

// The run time of the terminal statements: output (PRINT, CRT, HEADING, FOOTING, PAGE, PROMPT,
// PRINTER and the switches), the cursor function @(col, row) with the interpreter of compiled
// cursor-control programs, and input (INPUT in its forms, IN, INPUTIF, INPUTERR, INPUTNULL, the
// field input INPUT @ that EDITIN uses, GET, DATA, TIMEOUT, WAKEUP, SEND and the sleep).
//
// Every routine reaches the monitor through the gate with the current level's context and a fixed
// code word (monitor/gate/gate_codes.h); a TMP string handed to a routine is consumed by it. Routines that
// wait service a pending break first and repeat the wait after a break serviced during it.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"
#include "q4/sdata.h"

// Compiled cursor-control programs (terminal definitions "io.<type>"): header offsets and magic.
namespace ccl {
constexpr char MAGIC[5] = {'o', 'C', 'C', 'L', '2'};
constexpr int MAGIC_LEN = 5;
constexpr int CODE_TABLE_AT = 6;    // offset T of the code-offset table
constexpr int VALUES_END_AT = 8;    // offset E: end of the 16-bit values
constexpr int LEN_TABLE_AT = 10;    // offset L of the code-length table
constexpr int CURSOR_AT = 12;       // offset C of the cursor program
constexpr int HEADER = 14;
constexpr int CODE_COLUMN = 19;     // code repeated to move to a column
// The longest text a program may produce (a column move repeats a code col times).
constexpr int MAX_RESULT = 65535;

// Instructions of the cursor program.
enum op : uint8_t {
    END = 0, EMIT = 1, NOP = 2, A_COL = 3, A_ROW = 4, EMIT_A = 5, MUL = 6, MUL_COL = 7, MUL_ROW = 8,
    DIV = 9, DIV_COL = 10, DIV_ROW = 11, ADD = 12, ADD_COL = 13, ADD_ROW = 14, SUB = 15, SUB_COL = 16,
    SUB_ROW = 17, OR = 18, NEG = 19, INC_COL = 20, INC_ROW = 21, DEC_COL = 22, DEC_ROW = 23,
    DEC_COL_W = 24, DEC_ROW_W = 25, ESC_Y = 26, ESC_y = 27, ANSI0 = 28, ANSI = 29, ESC_EQ = 30,
};
}  // namespace ccl

// The three messages of the field input.
namespace input_msg {
constexpr const char* TOO_LONG = " field is too long!";
constexpr const char* NOT_NUMERIC = " field must be numeric";
constexpr const char* NOT_DATE = " field must be date";
}  // namespace input_msg

// Terminal type names that may be spliced into a program name and an item id: 1..32 bytes of
// letters, digits, '-' and '_'.
bool term_type_ok(const char* p, int64_t n);

extern "C" {

// ---- output
void _P_print(sdata_t* s);
void _P_print_n(sdata_t* s);
void _P_crt(sdata_t* s);
void _P_crt_n(sdata_t* s);
void _P_crtf(void);
void _P_print_on(int n);
void _P_printer(int flag);
void _P_echo(int flag);
void _P_break(int flag);
void _P_capturing(int flag);
void _P_out(int n);
void _P_heading(sdata_t* s);
void _P_footing(sdata_t* s);
void _P_page(void);
void _P_page_n(int n);
void _P_prompt(sdata_t* s);

// ---- cursor control
// The cursor-positioning string of the level's terminal for (col, row): TMP or STATIC. A negative
// row asks for the one-argument form (a column, or a negative @-function code).
sdata_t* _P_at2_(int col, int row);
sdata_t* _P_at1_(int n);
sdata_t* _P_at3_(int a, int b, int c);
// Runs a relocated cursor-control program: a new string (TMP, or the static empty string).
sdata_t* _P_interp_ccl(sdata_t* prog, int col, int row);
// Relocates a program read from its item in place: 1, or 0 (nothing changed) when it is not one.
int _P_interp_reloc_ccl(sdata_t* prog);
// Forgets every level's @-function choice (the terminal type changed).
void _reset_at(void);

// ---- input
// INPUT in its forms, one routine per operand list of the forms' codes (plain; with a length; with
// a wait in tenths of a second; with both): 1 when the monitor's answer is 0 or more, else 0.
int _P_input(gate::code<gate::input_view> code, sdata_t** target);
int _P_input_l(gate::code<gate::input_l_view> code, sdata_t** target, int length);
int _P_input_x(gate::code<gate::input_x_view> code, sdata_t** target, int wait);
int _P_input_l_x(gate::code<gate::input_l_x_view> code, sdata_t** target, int length, int wait);
int _P_in(int64_t* out, int n);
int _P_inputif(void);
void _P_inputerr(sdata_t* s);
void _inputerr23(sdata_t* s);
int _P_inputnull_(sdata_t* s);
int _P_input_at_(gate::code<gate::input_l_view> code, sdata_t* pos, sdata_t** target, int maxlen, sdata_t* mask,
                 sdata_t* exits, int exit_flag, int null_char);
int _P_get_(int a, sdata_t** target, int b, int c, int d, sdata_t* s, sdata_t** target2, int e);
void _P_stk_data(sdata_t* s);
void _P_sleep(sdata_t* s);
void _P_timeout(int n);
int _P_wakeup(int n);
int _P_send_(int a, sdata_t* s, int b);

}  // extern "C"

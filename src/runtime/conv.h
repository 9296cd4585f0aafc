// Conversion codes: the parser of the codes the run time converts itself, the ICONV, OCONV and FMT
// entries that either convert locally or hand the code to the monitor's conversion processor, the
// masked decimal conversions (MR, ML, MD and format masks), the character conversions (MC...), the
// group extraction (G), fixed-width justification, DATE/TIME/TIMEDATE and the item conversion.
#pragma once
#include <cstdint>
#include "q4/sdata.h"

// The parsed conversion code.
struct conv_t {
    int32_t kind;            // 1 numeric mask, 2 group, 3 character conversion
    // kind 1
    unsigned char just;      // 'L' or 'R'
    unsigned char sign;      // ' ', 'C', 'D', 'E' or 'M'
    unsigned char fill;      // ' ', '0' or '*'
    int32_t scale;
    int32_t decimals;        // -1 none given
    int32_t zeros;           // Z options; starts at -2 in OCONV mode
    int32_t commas;
    int32_t nosign;
    int32_t currency;
    int64_t mask_off;        // first byte of the format mask; the code's length when none
    int64_t fill_count;
    // kind 2
    int64_t skip;
    unsigned char delim;
    int64_t count;
    // kind 3
    int32_t mcnum;           // 1 to 13
};

namespace conv_mode {
constexpr int FMT = 1;
constexpr int ICONV = 2;
constexpr int OCONV = 3;
}  // namespace conv_mode

constexpr int MASK_MAX_WIDTH = 32768;

extern "C" {

// Elements filled by the last MAT assignment from a dynamic array (OCONV code U1C).
extern int32_t __maxdyncnt;
// The third status byte of the process's entry in the process table (bit value 2: characters above
// 0x7E are printable). Points at a zero byte until the process's entry is known.
extern unsigned char* _P_pib_status3;

int _P_parse_conv_(const char* code, int64_t length, int mode, conv_t* c, int precision);
sdata_t* _P_oconv_(sdata_t* value, sdata_t* code);
// The status the monitor's conversion processor gave its last conversion: 0 converted, else the
// value or the code would not convert (the result is then the value unchanged). Conversions the
// run time does itself leave it as it was.
extern int _P_monitor_conv_status;
sdata_t* _P_iconv_(sdata_t* value, sdata_t* code);
sdata_t* _P_fmt_(sdata_t* value, sdata_t* mask);
sdata_t* fmt_mc(sdata_t* value, conv_t* c);
sdata_t* _P_item_conv_(sdata_t* a, sdata_t* b, sdata_t* c);
int _P_date_(void);
int _P_time_(void);
sdata_t* _P_timedate_(void);
sdata_t* _P_conv_otime_(sdata_t* value, sdata_t* code);

// Masked decimal conversions.
sdata_t* _P_conv_mrml_(sdata_t* value, sdata_t* code, int just, int decimals, int scale, int zeros, int commas,
                       int nosign, int sign, int currency, int64_t mask_off);
sdata_t* _P_conv_mrml_iconv_(sdata_t* value, int scale);
sdata_t* _P_justify_(sdata_t* value, int just, sdata_t* code, int64_t mask_off);

// Set (non-zero) by a caller that runs these conversions while it serves a gate call (the machine's
// conversion processor): a message a conversion shows (B900, a mask too wide) is then not sent
// through the gate, whose call from inside the one being served would overwrite that call's operands,
// but left in _P_conv_held_msg (null when none) for the caller to show once the conversion is done.
extern int _P_conv_in_gate;
extern const char* _P_conv_held_msg;

// Character conversions.
sdata_t* _P_conv_mca_(sdata_t* s);
sdata_t* _P_conv_mcan_(sdata_t* s);
sdata_t* _P_conv_mcn_(sdata_t* s);
sdata_t* _P_conv_mcna_(sdata_t* s);
sdata_t* _P_conv_mcnn_(sdata_t* s);
sdata_t* _P_conv_mcnan_(sdata_t* s);
sdata_t* _P_conv_mcl_(sdata_t* s);
sdata_t* _P_conv_mcu_(sdata_t* s);
sdata_t* _P_conv_mcp_(sdata_t* s);
sdata_t* _P_conv_mcs_(sdata_t* s);
sdata_t* _P_conv_mct_(sdata_t* s);
sdata_t* _P_conv_mcd_(sdata_t* s);
sdata_t* _P_conv_mcx_(sdata_t* s);
sdata_t* _P_conv_group_(sdata_t* s, int64_t skip, int delim, int64_t count);
sdata_t* _P_field_group_(sdata_t* s, int64_t skip, int delim, int64_t count);
sdata_t* _P_rjust_(sdata_t* s, int fill, int width);
sdata_t* _P_ljust_(sdata_t* s, int fill, int width);

}  // extern "C"

// The extended intrinsic function dispatcher: one variadic entry through which the less common BASIC
// functions and statements and the interface's transaction call reach the run time by number.
#pragma once
#include <cstdint>

// Function numbers of _P_ext_ (the arguments each takes are listed with the dispatcher).
namespace ext {
enum : int {
    AM = 1, VM = 2, SVM = 3, SWAP = 4, SCAN = 5, ETRIM = 6, SQUOTE = 7, MINIMUM = 8, MAXIMUM = 9,
    SUMMATION = 10, DQUOTE = 11, CONVERT = 12, EXCHANGE = 13, INPUTCLEAR = 14, COMPAREST = 15, HUSH = 16,
    BLOCK = 17, REMOVE = 19, INMAT = 20, CLEARSELECT = 21, AUX = 22, SPOOLQ = 23, PASSLIST = 24,
    RTNLIST = 25, INPUTPARITY = 26, PRINTCHAR = 27, SORTX = 28, OUTX = 29, EFIELD = 30, SPOOLER = 31,
    ELOCATE = 33, CHAP = 34, VALUE_PAIR = 35, FILELOCK_WAIT = 36, FILELOCK = 37, FILEUNLOCK = 38,
    TRANS_STMT = 39, TRANS = 40, TA = 41, INPUTCTRL = 42, STUFFIB = 43, FILLCHARS = 44, DELETE = 45,
    CLEARFILE = 46, CLEARDATA = 47, WRITEX = 48, DQUOTE_MA = 49, SQUOTE_MA = 50, HUSH_STATUS = 51,
    LOWER = 52, RAISE = 53, LAST = 53
};
}  // namespace ext

extern "C" {

// count: the number of slots including fn (not otherwise used); fn: the function number; then the
// function's arguments, one 64-bit slot each (a string, an integer, a descriptor's or a file
// reference's address, or an out-parameter's address). Returns a string pointer, an integer or 0.
// Numbers 0, 18, 32 and above 53 are fatal run-time error 1 and end the program level.
int64_t _P_ext_(int count, int fn, ...);

}  // extern "C"

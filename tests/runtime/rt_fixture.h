// The one fixture of the run-time library's suites: level 0 with its record and a running-program
// record, the recording gate, a private national-language record, and strings both readable
// ('^' attribute, ']' value, '\\' subvalue mark: S, SV, R, take) and raw (T, V, take_raw, M).
#pragma once
#include <gtest/gtest.h>
#include <csetjmp>
#include <string>
#include <vector>
#include "fakes/tesk_fake.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

// Calls the neighbours' stand-ins saw.
struct nb_log {
    std::vector<int> debug_interrupts;
    int debug_on = 0;
    int pyfuncexit = 0;
    int debug_result = 0;
};
extern nb_log g_nb;

// An exit routine that returns to the test through longjmp.
extern jmp_buf g_exit_jb;
extern int g_exit_code;
extern int g_exit_calls;
void test_exit_routine(int code);

// Level 0's gate context in the fixture: the recording gate sees it on every request of the level.
inline void* const kLevelGate = reinterpret_cast<void*>(0x1234);

class RtTest : public ::testing::Test {
protected:
    call_stack_t cs{};
    char name[8] = "PROG";
    void SetUp() override;
    void TearDown() override;
    void precision(int p) { cs.precision = p; }
    void casing(bool on) { _P_casing(on ? 1 : 0); }
    level_state_t* ls() { return __structure[0]; }

private:
    unsigned char nls_[4] = {'$', ',', '.', 0};   // currency, thousands, decimal: _P_nls points here
    unsigned char* saved_nls_ = nullptr;
};

// Readable text <-> a new TMP string.
sdata_t* S(const std::string& readable);
sdata_t* SV(const std::string& readable);  // the same, flagged VAR
std::string R(const sdata_t* s);           // readable text of s
std::string take(sdata_t* s);              // readable text, then frees s unless STATIC
std::string raw(const std::string& readable);
std::string readable(const std::string& raw);

// Raw text <-> strings: a TMP string, a VAR string (the caller frees it with str_free), the text
// of r (freed unless STATIC), and readable marks made raw (the same as raw()).
sdata_t* T(const std::string& s);
sdata_t* V(const std::string& s);
std::string take_raw(sdata_t* r);
inline std::string M(const std::string& s) { return raw(s); }

// Run-time errors reported through the gate since the last reset (message 66 arguments).
std::vector<int> rt_errors();

// Stores text at a string pointer as the monitor does: a new VAR block (the empty text the static
// empty string), the old block released unless STATIC.
void put_text(sdata_t** v, const std::string& text);

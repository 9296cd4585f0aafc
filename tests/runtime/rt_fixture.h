// Shared set-up of the run-time suites: level 0 with its record and a running-program record, the
// recording gate, and readable dynamic arrays ('^' attribute, ']' value, '\\' subvalue mark).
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

class RtTest : public ::testing::Test {
protected:
    call_stack_t cs{};
    char name[8] = "PROG";
    void SetUp() override;
    void TearDown() override;
    void precision(int p) { cs.precision = p; }
    level_state_t* ls() { return __structure[0]; }
};

// Readable text <-> a new TMP string.
sdata_t* S(const std::string& readable);
sdata_t* SV(const std::string& readable);  // the same, flagged VAR
std::string R(const sdata_t* s);           // readable text of s
std::string take(sdata_t* s);              // readable text, then frees s unless STATIC
std::string raw(const std::string& readable);
std::string readable(const std::string& raw);

// Fixture of the run-time library suites: a level record with its tables, the recording gate,
// and small helpers to make and read strings.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "fakes/tesk_fake.h"
#include "monitor/gate.h"
#include "q4/call_stack.h"
#include "q4/level_state.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

// A TMP string of the text.
sdata_t* T(const std::string& s);
// A VAR string (the caller frees it with str_free).
sdata_t* V(const std::string& s);
// The text of r; frees r when it is not STATIC.
std::string take(sdata_t* r);
// Texts with marks written ^ (0xFE), ] (0xFD) and \ (0xFC).
std::string M(const std::string& s);

// Run-time errors reported through the gate since the last reset (message 66 arguments).
std::vector<int> rt_errors();

class RtLib : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void casing(bool on) { _P_casing(on ? 1 : 0); }
    void precision(int p) { cs_.precision = p; }
    level_state_t* ls_ = nullptr;
    call_stack_t cs_{};
    unsigned char nls_[4] = {'$', ',', '.', 0};
    unsigned char* saved_nls_ = nullptr;
};

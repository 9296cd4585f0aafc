// Runs object modules in the test process: a recording gate whose level disconnect returns to the
// test, and a program image set up as the loader would leave it.
#pragma once
#include "fakes/level_reset.h"
#include <cstdint>
#include <string>
#include <vector>
#include "interp/interp.h"

struct gate_call {
    uint32_t code;
    int64_t a0, a1;
    std::string text;   // the pending message of a message output
};

struct run_result {
    bool ended = false;        // the level was disconnected
    int disconnect_code = 0;   // the exit value handed to the disconnect
    bool hook = false;         // the program ran to its end (the end hook saw it)
    int exit = 0;              // the program's exit code
    std::string dump;          // its variables at the end
    std::vector<gate_call> calls;
    std::vector<int64_t> errors;      // run-time errors reported (argument of message 66)
    std::vector<int64_t> messages;    // other run-time messages (message, argument pairs flattened)
    std::vector<std::string> output;  // texts shown through the message output
};

// Answers a suite gives before the stand-in's (its own files, say): true when it answered the code
// with its operands; null for none.
extern bool (*run_gate_extra)(uint32_t code, const int64_t* ops, int* result);

// Assembles source; fails the current test on error.
std::vector<uint8_t> assemble(const std::string& src);
// Runs a module as a main program (image with the loading flag set unless verified is true).
run_result run_main(const std::vector<uint8_t>& module, bool verified = false);
// Runs the module inside an image the caller owns (pld_img layout), so its bytes can be looked at.
run_result run_image(std::vector<uint8_t>& image);
// An image for a module: loading flag set unless verified, size and name filled in.
std::vector<uint8_t> make_image(const std::vector<uint8_t>& module, bool verified = false);
// Calls a subroutine module on level 0 (whose state _P_main_init made) as a CALL would; ret gets
// the entry's result when it returns, and ended tells whether the level was wrapped up instead.
run_result call_sub(std::vector<uint8_t>& image, int nargs, descr_t* args, arr_entry_t* arrs, int* ret);
// Assembles and runs.
run_result run_src(const std::string& src);

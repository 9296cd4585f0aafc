// The stand-in answers of the gate for programs run without a machine (vobjrun, the interpreter's
// test suites): the date, the time and TIMEDATE() from one clock, SYSTEM(n) for the numbers the
// monitor would answer, the TCL and EXECUTE requests, and SORT and SORTX in a plain order of their own. A gate that has no machine calls it for
// every code and uses the answer when it gives one.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Seconds since 1 January 1970 (UTC) that the stand-in reads as now; 0 reads the clock.
extern int64_t vobj_standin_now;
// Commands handed to the stand-in's TCL, EXECUTE and CHAIN requests, in order. Without a command
// processor a command's output is its own text and it returns no codes.
extern std::vector<std::string> vobj_standin_commands;
// Modules a CALL can load, by program name (assembled object modules), and the folder where a name
// not among them is looked for (a module, or assembler source); empty for none.
extern std::map<std::string, std::vector<uint8_t>> vobj_standin_modules;
extern std::string vobj_standin_folder;
// Marks the image loaded for a program obsolete, as cataloging it anew would; false when none.
bool vobj_standin_obsolete(const std::string& name);

// The stand-in's tape: the records written by WRITET and the marks of WEOF, and the position READT
// reads from (REWIND puts it back to 0; a write drops what follows it).
struct vobj_tape_rec {
    bool mark;
    std::string text;
};
extern std::vector<vobj_tape_rec> vobj_standin_tape;
extern size_t vobj_standin_tape_pos;

// Answers the gate code with its operands (as many as the code's top byte says); false when the
// stand-in has no answer for it. *result receives the gate's integer result.
bool vobj_standin_answer(uint32_t code, const int64_t* args, int* result);

// Log-on options of the tools that run inside a machine:
//   --machine NAME  --user NAME  --password-file FILE  --account NAME
// tool_logon() takes them out of the argument vector and, when a machine is named, logs the process
// on as a host program (the product's start-up first), so the run time's conversions, files and
// messages are the machine's own. Without --machine the tool runs outside any machine: strings
// work, and whatever needs the machine fails with the run time's error. The password is read from
// the first line of a file, never from the command line, where other users' ps would show it. The
// account given is also the SQL engine's account (TESK_md), which qualifies the catalog's entries
// of the session's tables.
#pragma once
#include <string>

// 0 when logged on or when no machine was named; otherwise the reason is on standard error and the
// result is the tool's exit status (2 for a usage fault, 1 for a refused log-on). With terminal the
// process logs on as a line process on the terminal of its standard input instead (its terminal
// queue paired with its process queue): its terminal output and input are that terminal's.
int tool_logon(int* argc, char** argv, const char* tool, bool terminal = false);

// The help of the log-on options, within 80 columns.
extern const char* const kToolLogonHelp;

// True when the arguments ask for help (-h or --help): the usage, then the log-on options' help,
// is printed on the standard output, and the tool ends with status 0.
bool tool_help(int argc, char** argv, const char* usage);

// Logs off when tool_logon logged on (the machine takes the process's locks and line back).
void tool_logoff(void);

// The text a statement tool works on: its arguments from argv[first] on, joined by blanks, or all of
// standard input when there are none.
std::string tool_statement_text(int argc, char** argv, int first);

// Prints the statement text (null: none) on a line of its own, indented two blanks, with a caret
// before the byte at offset at (within the text), where a fault was found.
void tool_print_caret(const char* text, int at);

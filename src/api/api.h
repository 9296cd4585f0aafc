// The client-API slave: one process per client connection, started by the parent API server with
// two pipes. It answers "GGA", reads the log-on block, logs the client on through the host-program
// interface and then serves one request at a time through the 86-slot table APIFunctions.
//
// Pipe framing (every count and code a 4-byte integer in host byte order):
//   slave -> parent  "GGA"
//   parent -> slave  Zelrpc version, block size N, argument count, log-on block (N bytes)
//   slave -> parent  log-on return code [, message length and message when refused]
//   parent -> slave  request size N, argument count, request block (N bytes; argument 0 = code)
//   slave -> parent  reply length L, reply packet (L bytes, header included)
#pragma once
#include <stdint.h>
#include <stdio.h>
#include "q4/sdata.h"
#include "zelrpc/zelrpc.h"

// Client status codes.
enum api_error_codes {
    API_E_OPEN_FAILED = 14002,
    API_E_ITEM_FAILED = 14005,
    API_E_NOMEM = 14012,
    API_E_OPEN_RT2 = 14013,
    API_E_OPEN_RT1 = 14024,
    API_E_END_OF_LIST = 22004,
    API_E_BAD_FILENO = 22005,
    API_E_NO_ITEM = 30001,
    API_E_LOCKED = 30002,
    API_E_VALUE_KEY9 = 30011,
    API_E_UNSUPPORTED = 30096,
    API_E_SELECT_FAILED = 30097,
    API_E_NOT_NORMAL_FILE = 30099,
    API_E_UNKNOWN_KEY = 30103,
    API_E_SUBCALL = 30105,
    API_E_SUB_ABORTED = 30106,
    API_E_SUB_STOPPED = 30107,
    API_E_SUB_FAULT = 30108,
    API_E_REDIRECT = 30120,
    API_E_TRANS_KEY = 30121,
    API_E_TRANS_OP2 = 30122,
    API_E_TRANS_OP3 = 30123,
    API_E_BAD_LISTNO = 33211,
    API_E_HOSTNAME = 39117,
    API_E_CLIENT_VERSION = 39122,
    API_E_COMMS_VERSION = 39123,
    API_E_PIPE = 39200,
    API_E_START_SLAVE = 39204,
    API_E_RELAY = 39207,
    API_E_SHORT_READ = 39209,
    API_E_SLAVE_TIMEOUT = 39211,
    API_E_LOGON = 80011,
    API_E_IDENTITY = 80012,
    API_E_DICT_CODE = 100002
};

enum {
    API_NFUNCTIONS = 86,        // function codes 0 .. 85
    API_MAX_ARGS = 2048,        // size of args_read
    API_MAX_COUNTED = 16,       // the most strings of a counted tail: a call's arguments (KLSubCall)
    API_SERVERMSG_SIZE = 13600,
    API_DEBUGLOG_SIZE = 257,
    API_ACCOUNT_PART_SIZE = 256,
    API_LOG_MODE = 0640
};

typedef void (*api_handler)(void);

extern "C" {

// The product's start-up (src/api/bin/start.cpp): fills the lower libraries' hook tables with the
// run time's and the image's entries. Called first by every program that logs on.
void q4_product_start(void);
// Hands the start-up main's argument area (argv and the environment strings after it); called
// first in main, before anything reads the environment.
void q4_product_args(int argc, char** argv);

// Process state (one slave serves one client).
extern int pipe_fd[2];              // [0] request pipe (read), [1] reply pipe (write)
extern int transport_type;          // always 1 (network byte order)
extern qzrpcdata args_read[];       // API_MAX_ARGS + 1 records: the current request's arguments (args.cpp)
extern int num_args_read;           // argument count of the current request
extern int comms_version;           // from the log-on block; key of the password scrambling
extern int cs_version;              // client version from the log-on block
extern int q4_logged_on;            // set once the log-on succeeded
extern char U_servermsg[API_SERVERMSG_SIZE];
extern int debugLevel;              // 0 = no debug log
extern char debugLog[API_DEBUGLOG_SIZE];
extern int server_pid;
extern const char* ProcName;        // procedure name of every reply: none

// The dispatch table: slot n serves function code n; null = no handler (the request loop answers
// the code as unsupported). Filled from the signature table generated from protocol.tsv.
extern api_handler APIFunctions[API_NFUNCTIONS];

// The request handlers are declared in api/handlers.h.

// Select lists (lists.cpp): a command ran for the client (KLExecute, KLSubCall): list 0 lets go of
// the batch it had buffered.
void api_list0_command_ran(void);

// Commands (commands.cpp).
// Called after KLGetValue with level 0; does nothing.
void U_clean_level(int level);
// The mark characters KLSetMap answers, and the session description of KLSessionInfo.
extern unsigned char U_NULLVAL, U_TM, U_SM, U_VM, U_FM, U_RM;
extern const char sessionInfo[];

}  // extern "C"

// 1 when code names a slot that holds a handler; 0 for codes outside 0..85 and empty slots.
int api_function_served(int code);

// A request's signature (generated into api/requests_table.h from protocol.tsv): its name and one
// letter per argument after the code: API_ARG_INT, API_ARG_STR, API_ARG_ANY (not read), and last
// API_ARG_COUNTED: as many strings as the first argument, an integer, says.
struct api_signature {
    const char* name;
    const char* args;
};
enum api_arg_letter { API_ARG_INT = 'i', API_ARG_STR = 's', API_ARG_ANY = '-', API_ARG_COUNTED = '*' };
extern const api_signature api_signatures[API_NFUNCTIONS];

// The request loop's one check of a served request's arguments against its signature: the reply
// code it is refused with, or 0. A fixed list shorter than the signature is served, its missing
// arguments reading as 0 and the empty string (clients leave optional ones out, KLLocate's ORDER);
// a counted tail outside 0..API_MAX_COUNTED, or longer than the request, gives CP_ERR_ARG_COUNT.
int api_arguments_refused(int code, int count);

// The slave's whole life: start-up, handshake, log-on, request loop, end. Returns the exit status.
int q4api_slave_main(int argc, char** argv);
// The slave's first act: a standard descriptor it was started without (as a daemon parent may start
// it) gets /dev/null, so that no file the process opens ever takes 0, 1 or 2, which a command's
// redirection and a program take as the slave's own.
void api_standard_descriptors(void);

// The request loop of a logged-on slave: reads one request at a time from pipe_fd[0] and answers
// each on pipe_fd[1] until the request pipe ends, a request announces no block (size < 1) or a
// reply cannot be written. A request whose argument 0 is not the integer code of a slot that holds
// a handler is answered 30096, and one whose arguments its signature refuses is answered the code
// api_arguments_refused gives; neither reaches a handler. qzrpc_init must have been called.
void api_serve_requests(void);

// Ends the database session: log-off when logged on, then the detach hook.
void sigquit(void);

// Whether the process was asked to end (SIGTERM, the machine's kill) while it was out of the
// monitor: filled by the product's start-up; the idle slave then ends as on an end request.
extern int (*api_end_asked)(void);

// Turns the reading of a command's terminal input from the request pipe on (1) or off (0) while
// KLExecute runs a command: filled by the product's start-up, which connects it to the machine
// (commands.cpp).
extern void (*api_command_input)(int on);
// Turns a subroutine's terminal output to the slave's standard output (1: KLSubCall at debug level
// 10, whose standard output is then the debug log) or back to the machine's terminal (0): filled by
// the product's start-up.
extern void (*api_sub_output_to_stdout)(int on);

// Log-on.
int get_account(klstring* account);
int parse_q4account(const char* text, char** machine, char** account, char** account_password);
int logon_q4(klstring* user, klstring* password);
void api_unencrypt(char* password);

// Replies (reply.cpp, which owns pipe_fd, transport_type and ProcName). api_send_reply builds a packet of the argument list (argument 0 = the return code) and
// writes its length and bytes to the reply pipe; when the packet cannot be built, a reply holding
// the codec's code alone goes out instead, so the parent always gets one. api_send_status sends a
// reply of the single integer code. Both return 0, or -1 when the reply could not be written.
int api_send_reply(int count, qzrpcdata* list);
int api_send_status(int code);

// Reply values: an integer (type 0, length 1), and a counted string (type 3) of the text up to its
// first NUL byte (null text: the empty string). api_set_bytes counts len bytes, NULs included: an
// item's text goes out whole.
void api_set_int(qzrpcdata* d, int v);
void api_set_str(qzrpcdata* d, const char* text);
void api_set_bytes(qzrpcdata* d, const char* text, int len);

// Data sets (datasets.cpp): the delete of every id of an attribute-mark list (the read kind is not
// used): 0, or -1 when any item failed (_CP_errno of the last failure; -2 for the file handle -1);
// the outcomes are appended to the two sets.
int Q4_delete_items(int kind, sdata_t** ret, sdata_t** status, int handle, sdata_t* ids);

// Why a log-on was refused, for the operator (logon_cause.cpp; never sent to a client).
// api_machine_problem: what the machine path plainly lacks (missing, a folder), or null.
// api_logon_refusal: that, or else the product's reason through api_refusal_hook (the start-up's
// failure, the dialogue's reason; null when it knows none), or else a general text.
const char* api_machine_problem(const char* machine);
const char* api_logon_refusal(const char* machine);
extern const char* (*api_refusal_hook)(void);

// What the client is told of a refused log-on, beside its code: the fixed text of the cause's line in
// the machine's message file (the copy built into the program), never a byte of a file the client
// named. A cause is the machine's (whatever its start-up and dialogue found) or one the slave finds
// itself before the machine has a say.
enum api_refusal_cause {
    API_REFUSED_BY_MACHINE = 0,
    API_REFUSED_TIMED_OUT = 1,   // the log-on did not come whole within the log-on time-out
    API_REFUSED_BAD_USER = 2,    // a user name or password that cannot be any (it holds a NUL)
};
// The message-file line of a cause (0: none); filled by the product at start-up.
extern int (*api_refusal_message_hook)(int cause);
// The client's text for a cause: "" when there is none.
const char* api_refusal_message(int cause);
// The text of line n of the built-in message file (its quoted characters, escapes applied); "" when
// the file has no such line.
const char* api_message_text(int n);

// Debug log (APIDEBUG = "file[!service[!level]]").
int isDebug(void);
// The start-up trace file, relative to the working directory.
#define API_TRACE_FILE "c:\\temp\\q4api_slave.log"
// Opens a log file of the slave (the debug log, the start-up trace) for appending: never through a
// symbolic link at its name, created with mode API_LOG_MODE. Null when it cannot be opened.
FILE* api_log_append(const char* path);
void DebugPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DebugPrint1(const char* msg);
// The descriptor of the open debug log, its buffered lines written out first: the one a subroutine's
// terminal output goes to at debug level 10. The log is opened by its first line, before the log-on
// leaves the caller's user; opened by path afterwards, the machine's host user may not reach it.
// -1 when there is no log.
int api_debug_fd(void);

// The current request's argument records (args.cpp): cleared before each block is unpacked into
// them and when the block goes (records count up to count may be in use next); nothing of an earlier
// block reaches a reader.
void api_args_clear(int count);
// Unpacks a block of count arguments into the records (after clearing them) and sets num_args_read:
// 0, or the codec's code when it refuses the block, which then leaves the records empty.
int api_args_unpack(int transport, char* block, int size, int count);
// Arguments of the current request by position, for the request views and the request loop's
// check. An integer argument is the record's integer member. A string argument is the record's
// counted string; a record that holds no counted string (another data type, or an argument the
// request did not send) reads as the empty string.
int api_arg_int(int i);
klstring api_arg_str(int i);
// Handlers are given their arguments by name in their request's typed view (api/requests_view.h,
// generated from the same table as the signatures; api/handlers.h) and convert strings with these two.
// A counted string copied into a new NUL-terminated buffer (free with free()): 0 or 14012.
int api_str_copy(klstring s, char** out);
// A counted string as a run-time string (_CP_mkstr: it ends at its first NUL byte); the interface's
// empty string when it cannot be copied. Release it with _CP_str_free.
sdata_t* api_cpstr(klstring s);
// Copies string argument i into a new NUL-terminated buffer (free with free()): 0 or 14012.
int api_arg_copy(int i, char** out);

// VQXS client: the host functions through which BASIC programs query the VQXS XML data server,
// their host-function table and the client's process-wide error state and settings.
//
// Contract: every host function answers 0 or -1 and, on failure, leaves a code (1000..1009, 2000)
// and a text in VQXS_API_ERROR_CODE / VQXS_API_ERROR_MSG. Handles are opaque tokens into the
// client's handle table (index and generation count), never addresses: a stale, closed or made-up
// handle is refused as invalid. Out-parameters are the addresses of BASIC variables' 64-bit value
// words; codes and kinds fill the whole word (sign-extended), texts store a pointer there.
// The wire format is big-endian throughout. One thread; nothing here is locked.
#pragma once

#include <stdint.h>

#include "vmhost/hostfn.h"

extern "C" {

enum { VQXS_TABLE_SLOTS = 10 };
// Entry 14 of the BASIC host-function tables. Slots 0 and 9 hold no function. Each slot is called
// as every host-function slot is: the BASIC arguments as 8-byte words, one argument each, in order
// (the argument count is part of the host-function number); the answer is the 64-bit result.
// Addresses among them are checked with the host's guard (px_ptr_ok, px_str_ok): one outside the
// program's variables and texts is refused with -1 and code 1007, and nothing is touched. The texts
// the table hands back are reachable by the program's string host functions (strlen, memcpy ...):
// an item's text is lent to it until the sequence's next item or close (px_lend), and a message is
// a block of the program's own that it gives back with the free slot (px_give).
extern const px_fn px_bi_vqxs[VQXS_TABLE_SLOTS];

// Host functions (slots 1..8). A status answered to BASIC through the table is zero-extended, so a
// failure reads 4294967295 there.
int vqxs_connect(uint64_t* handle_out, const char* url);
int vqxs_close(uint64_t handle);
int vqxs_create_expression(uint64_t connection, uint64_t* expression_out, const char* xquery);
int vqxs_bind_variable(uint64_t expression, const char* name, const char* value, int64_t type);
int vqxs_execute(uint64_t expression, uint64_t* sequence_out);
// The item text belongs to the sequence: valid until its next vqxs_next_item or vqxs_close.
int vqxs_next_item(uint64_t sequence, uint64_t* text_out, uint64_t* kind_out);
// The message texts that these two store are malloc'd copies that the caller frees with free().
int vqxs_get_warning(uint64_t handle, uint64_t* code_out, uint64_t* message_out);
int vqxs_get_error(uint64_t handle, uint64_t* code_out, uint64_t* message_out);

// Process-wide error state: the last failure that the client reported.
enum { VQXS_ERROR_MSG_SIZE = 16384 };
extern int32_t VQXS_API_ERROR_CODE;
extern char VQXS_API_ERROR_MSG[VQXS_ERROR_MSG_SIZE];

// Settings of the installation. The user name and password used when the URL names none: empty
// unless the installation sets them (there are no built-in credentials).
enum { VQXS_CREDENTIAL_SIZE = 1024 };
extern char DEFAULT_VQXS_USER[VQXS_CREDENTIAL_SIZE];
extern char DEFAULT_VQXS_PWD[VQXS_CREDENTIAL_SIZE];
// How long one socket read or write waits for the server before it fails (milliseconds).
extern int vqxs_io_timeout_ms;

}  // extern "C"

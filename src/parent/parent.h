// The parent side of the slave's pipe protocol: start a slave, wait for traffic from the client or
// the slave, relay the slave's command output, and take on the identity of a host user.
#pragma once
#include <sys/types.h>

#include "zelrpc/zelrpc.h"

extern "C" {
// Source selector of Wait_For_Comms: 3 answers type 3 at once (nothing here sets it).
extern int readfrom;
// The 4 bytes of the last message read from the slave's pipe by Wait_For_Comms.
extern char qzcs_message[4];
}

// End types of api_read_remap.
enum {
    API_REMAP_FAILED = 0,  // failure return
    API_REMAP_FULL = 1,    // the buffer is full and more may follow
    API_REMAP_END = 2,     // the end byte 0x03 was met: the command's output is complete
    API_REMAP_EOT = 3      // the byte 0x04 was met
};

// Starts the slave program at path over two pipes. readpipe: the parent reads [0], the slave
// writes [1] (its reply pipe); writepipe: the parent writes [1], the slave reads [0] (its request
// pipe). The parent's copies of the slave's ends are closed. 0, or 39204 when the process cannot be
// created or the program cannot be run (*pid is then -1).
int start_slave(const char* path, int readpipe[2], int writepipe[2], pid_t* pid);

// Waits up to timeout seconds for the client socket or the slave's pipe. *type: 1 the socket, 2
// the pipe (its 4-byte message is in qzcs_message), 3 forced by readfrom. 0, 39211 (time-out),
// 39209 (short read from the pipe), 1 (socket exception without data) or an errno value.
int Wait_For_Comms(int sock, int pipe, int* type, int timeout);

// Copies the slave's command output from the pipe into str->text (room for size bytes), turning
// each line feed into carriage return and line feed; sets str->len and *endtype. 0, 14012 or 39207.
int api_read_remap(int pipe, klstring* str, int size, int* endtype);
// Bytes that the next call can deliver without reading the pipe.
int api_read_remap_held(void);
// Drops the relay state (undelivered bytes and an owed line feed).
void api_read_remap_reset(void);

// Host-user log-on.
// 1 when crypt of password with the stored password field as salt gives the stored field.
int password_matches(const char* password, const char* stored);
int Verify_Password(const char* user, const char* password, uid_t* uid, gid_t* gid, int verify,
                    int verify_password);
int briefReinit(const char* user, uid_t uid, gid_t gid, int init_groups);
int impersonate_user(const char* user, const char* password, uid_t* uid, int verify_password);
int log_on_user(const char* user, const char* password, klstring* group, gid_t gid, uid_t* uid,
                int verify_password);
int do_log_on_user(const char* user, const char* password, klstring* group, gid_t gid, uid_t* uid,
                   int verify_password);

// The ":local:" log-on takes an identity on the caller's word, without a password. It is refused
// unless the environment variable Q4_ALLOW_LOCAL_LOGON is "1" (off by default).
#define Q4_LOCAL_LOGON_SETTING "Q4_ALLOW_LOCAL_LOGON"

// Making a machine (q4mkmachine): the configuration file, the message file, the system debugger's
// symbol file when given, and one disk file holding the system frames, the thin ABS, a PCB, a
// debugger PCB and gate context frames per line, and the initial accounts written as hashed files
// (see ../README.md for the layout). Tool code: never linked into the slave.
#pragma once
#include "image/mk/tapes.h"
#include <cstddef>
#include <cstdint>

// A file of the user account with its modulo: one of the standard files (DATA, BP, LISTS) given
// another modulo, or a file of its own.
struct mk_file {
    char name[65];
    uint32_t modulo;
};
constexpr int kMkFilesMax = 32;

// Another ordinary account (--add-account) and another user (--add-user): a user's accounts are
// names of the machine's accounts, one per value of its users item, separated by commas here.
constexpr int kMkAccountsMax = 16;
constexpr int kMkUsersMax = 16;
constexpr size_t kMkNameMax = 64;  // longest account, user or file name
struct mk_user {
    char name[kMkNameMax + 1];
    char accounts[4 * (kMkNameMax + 1)];
    const char* password;  // in clear (hashed, never stored); its owner clears it
};

struct mk_options {
    const char* dir;          // the machine's folder (created when missing)
    const char* name;         // the configuration file's name, also the machine name (default "tesk0")
    uint32_t key;             // IPC key; 0: derived from the folder
    int lines;                // user lines ("pibs"), default 8
    int phantoms;             // default 2
    uint32_t disk_kb;         // disk size in KB, default 16384
    uint32_t core_kb;         // frame memory in KB, default 8192
    uint32_t basic_kb;        // shared BASIC segment (the program cache) in KB, default 1024
    const char* account;      // the user account, default "MAIN"
    const char* user;         // the first user (required)
    const char* password;     // its password in clear (required; hashed, never stored)
    int pw_cost;              // cost of the password hash, 1..kPwCostMax; 0: the library's default
    bool system_user;         // the first user may also log on to the SYSTEM account (manages users)
    bool force;               // replace an existing machine
    const char* host_user;    // the host user every process of the machine runs as (null: the user
                              // running q4mkmachine); root only with run_as_root
    bool run_as_root;         // the machine may run as root (asked for explicitly)
    const char* python_lib;       // the Python library of the Python bridge (null: the installation's)
    const char* python_home;      // its home folder (null: /usr)
    const char* python_module;    // the bridge's extension module to install (null: the one built here)
    const uint8_t* sdb_sym;       // the system debugger's symbol file to install as "sdb.sym"
    size_t sdb_sym_len;           // (null: none; the debugger then finds no field by its name)
    mk_file files[kMkFilesMax];   // the user account's files besides DATA, BP and LISTS at their
    int nfiles;                   // default modulos (a standard name here takes this modulo)
    mk_tape tapes[kMkTapesMax];   // tape units after the machine's own unit 0 (--tape)
    int ntapes;
    char accounts[kMkAccountsMax][kMkNameMax + 1];  // ordinary accounts besides `account`, each
    int naccounts;                                  // with DATA, BP and LISTS at their default modulos
    mk_user users[kMkUsersMax];   // users besides `user`
    int nusers;
};

// The machine's frames as q4mkmachine lays them out.
struct mk_layout {
    uint32_t frames;          // FIDs 1..frames on the one disk
    uint32_t abs_base, abs_size, pcb0, line_count, dbg_pcb0, ctx0, space_first;
};

void mk_defaults(mk_options* o);
// Adds "NAME=MODULO" or "NAME=ITEMS:BYTES" (the expected number of items and their usual size, see
// hf_modulo_for) to o's files; 0, or -1 with a message in err.
int mk_add_file(mk_options* o, const char* spec, char* err, size_t errn);
// Adds an ordinary account NAME to o (--add-account); 0, or -1 with a message in err.
int mk_add_account(mk_options* o, const char* name, char* err, size_t errn);
// Adds a user "NAME:ACCOUNT[,ACCOUNT]..." whose password is `password` (--add-user); the accounts
// must be the machine's (SYSTEM, the first account or one added); 0, or -1 with a message in err.
int mk_add_user(mk_options* o, const char* spec, const char* password, char* err, size_t errn);
// Computes the layout for o; 0, or -1 with a message in err when the disk is too small.
int mk_plan(const mk_options* o, mk_layout* l, char* err, size_t errn);
// Makes the machine; 0, or -1 with a message in err (nothing of an existing machine is changed
// unless o->force).
int mk_machine(const mk_options* o, char* err, size_t errn);

// The paths of the machine's files: configuration, disk and message file.
void mk_config_path(const mk_options* o, char* out, size_t n);
void mk_disk_path(const mk_options* o, char* out, size_t n);
void mk_msg_path(const mk_options* o, char* out, size_t n);
// The IPC key q4mkmachine gives a machine in o->dir when none is asked for.
uint32_t mk_default_key(const char* dir);

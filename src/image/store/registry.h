// The registry of the machine's files: every file the machine made (q4mkmachine, CREATE-FILE, the SQL
// catalog) is an item of one hashed file that no D-pointer names, keyed by its base FID, holding its
// modulo word and whether it belongs to the SYSTEM account, is one of the SQL catalog's files, or
// belongs to one ordinary account (accounts stay apart: a file of one is no file of another's
// session). A D-pointer is honoured only when it names
// a registered file as it was made, so that a user cannot point a dictionary item at frames the machine
// did not give to a file of theirs (the users file, system frames, another file's overflow).
//
// Contract:
// - An entry is written after its file's groups are made and before any name leads to the file; it is
//   removed when the file's name goes (DELETE-FILE), before its frames can be handed out again. From
//   the making to the naming, and from the unnaming to the give-back, the file's primary groups are
//   listed in flight, so that a registered file no name reaches, left by a killed process, goes back
//   at the next start (the check's repair).
// - A D-pointer matches an entry when base and modulo are the same, the case rule is the same and it
//   permits updates only where the file does.
// - Calls run again while a group lock is held elsewhere (vm_retry); nothing here jumps.
// - An entry written or removed bumps the machine's name generation (names_changed) once it is done.
#pragma once
#include <cstdint>
#include "image/store/hfile.h"
#include "q4/file_ref.h"

namespace freg {

constexpr uint32_t kModulo = 7;  // the registry's own groups

// CATALOG: the SQL catalog's files (the master dictionary of account SQL and its file TABLES),
// followed only by the SQL engine's own catalog access (vr::catalog_access).
enum owner { USER = 0, SYSTEM = 1, CATALOG = 2 };

// The account a USER file belongs to: the base FID of that account's master dictionary (which
// belongs to itself). kShared: every account may follow it (files of machines made before files had
// an account, the terminal definitions); kOwnAccount, to create: the new file is an account's master
// dictionary.
constexpr uint32_t kShared = 0;
constexpr uint32_t kOwnAccount = 0xFFFFFFFFu;

// What lookup found.
enum found { UNKNOWN = 0, MATCH = 1, MISMATCH = 2 };

// A new file of `modulo` groups (hf_create) entered in the registry reg with its owner; when the
// entry cannot be written the groups go back to the space and the file does not exist. The new
// file's groups stay listed in flight (vm_unnamed_keep) until the caller, once a name reaches the
// file, calls vm_unnamed_done.
// A USER file is entered with its account (kShared, a master dictionary's base FID, or kOwnAccount).
int create(hf_store* s, const file_ref* reg, uint32_t modulo, uint32_t mod_flags, owner who, file_ref* fr,
           uint32_t account = kShared);
// Enters an existing file (HF_OK, or the hashed files' code).
int add(hf_store* s, const file_ref* reg, const file_ref* fr, owner who, uint32_t account = kShared);
// Removes a file's entry (no entry: HF_OK).
int remove(hf_store* s, const file_ref* reg, const file_ref* fr);
// Tells every process of the machine that what a file name opens may have changed: bumps the MCB's
// name generation (none outside a booted machine). Called after a registry entry is written or removed
// and by the routines that write, replace or delete a D-pointer or clear a file.
void names_changed();
// The entry that fr names: MATCH with *who, MISMATCH when base is a file made with other words,
// UNKNOWN when no file was made there (also when the registry cannot be read). *account (when given)
// receives a USER file's account, kShared for any other.
found lookup(hf_store* s, const file_ref* reg, const file_ref* fr, owner* who, uint32_t* account = nullptr);

}  // namespace freg

// Guessing slowed per user and per machine. Every log-on try of a user takes a turn in the user's
// entry of the machine's record (q4/logon_guard.h) before its password is checked: the first try of
// a user with no failure since its last log-on goes at once, each further try waits for the end of
// the one before it, and each try's window is longer than the last (the configured delay times the
// tries since the user's last log-on, up to the cap). A refused try is answered at the end of its
// window, so parallel guesses are answered one window after another, whatever their connections; a
// log-on that succeeds resets the user's count and lets the tries waiting behind it go at once. A
// user's failed tries are kept whatever other names are tried meanwhile: an entry holding them goes
// to no other name until its user has made no try for the cap after its last window.
#pragma once
#include <cstddef>
#include <cstdint>

struct pinfo_t;

namespace vr {

struct logon_turn {
    int slot;              // the user's entry, -1 when the record could not be used
    uint64_t user_hash;    // the user who tried (the entry's own user, or one sharing it)
    uint64_t end_ns;       // the end of this try's window
};

// Waits for the user's turn; what the try's answer needs.
logon_turn logon_guard_enter(const pinfo_t* pi, const char* user, size_t n);
// A refused try: waits to the end of its window.
void logon_guard_refused(const logon_turn& t);
// An accepted try: the user's count starts again.
void logon_guard_accepted(const logon_turn& t);

// The delays of a configuration (default one second, cap thirty), in milliseconds.
int logon_delay_ms(const pinfo_t* pi);
int logon_cap_ms(const pinfo_t* pi);

}  // namespace vr

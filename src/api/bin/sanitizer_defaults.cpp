// Built into the slave of the sanitizer build only (Q4_SANITIZE): the leaks LeakSanitizer is to pass
// over at the slave's exit. The embedded Python interpreter is never finalized (a log-off ends the
// process with the interpreter's own allocations held, by design), so its allocations are no leak of
// ours; the slave's environment is the parent's, which need not carry the tests' LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

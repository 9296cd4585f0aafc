// The failure of a step of q4mkmachine's writers (the machine, its tape units): the message goes to
// the caller's buffer and the step returns -1, the writers' one way of saying it failed. Tool code of
// q4mkmachine.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Formats the message into err (n bytes, cut short to fit); returns -1 for the step to return.
__attribute__((format(printf, 3, 4))) inline int mk_fail(char* err, size_t n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, n, fmt, ap);
    va_end(ap);
    return -1;
}

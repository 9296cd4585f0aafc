// Relay of the slave's command output: the stream between the start word and the end byte 0x03,
// with line feeds turned into carriage return and line feed for the client's terminal.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/api.h"
#include "parent/parent.h"

namespace {
// Bytes read from the pipe and not yet delivered, kept between calls.
char* savebuf = nullptr;
char* curptr = nullptr;
int cur_left = 0;
int newline_pending = 0;

void drop_saved() {
    free(savebuf);
    savebuf = curptr = nullptr;
    cur_left = 0;
}
}  // namespace

int api_read_remap_held(void) { return cur_left + newline_pending; }

void api_read_remap_reset(void) {
    drop_saved();
    newline_pending = 0;
}

int api_read_remap(int pipe, klstring* str, int size, int* endtype) {
    char* out = str->text;
    int n = 0;
    *endtype = API_REMAP_FAILED;
    str->len = 0;
    for (;;) {
        if (n >= size) {
            // Full. An end byte waiting right behind the text ends the output now.
            *endtype = API_REMAP_FULL;
            if (!newline_pending && cur_left > 0 && (*curptr == 0x03 || *curptr == 0x04)) {
                *endtype = *curptr == 0x03 ? API_REMAP_END : API_REMAP_EOT;
                drop_saved();
            }
            break;
        }
        if (newline_pending) {
            out[n++] = '\n';
            newline_pending = 0;
            continue;
        }
        if (cur_left == 0) {
            drop_saved();
            savebuf = (char*)malloc((size_t)size + 1);
            if (!savebuf) {
                str->len = n;
                return API_E_NOMEM;
            }
            ssize_t r;
            do {
                r = read(pipe, savebuf, (size_t)(size - n) + 1);
            } while (r < 0 && errno == EINTR);
            if (r <= 0) {
                drop_saved();
                str->len = n;
                return API_E_RELAY;
            }
            curptr = savebuf;
            cur_left = (int)r;
        }
        char c = *curptr++;
        cur_left--;
        if (c == 0x03) {
            drop_saved();
            *endtype = API_REMAP_END;
            break;
        }
        if (c == 0x04) {
            *endtype = API_REMAP_EOT;
            break;
        }
        if (c == '\n') {
            out[n++] = '\r';
            newline_pending = 1;
            continue;
        }
        out[n++] = c;
    }
    str->len = n;
    return 0;
}

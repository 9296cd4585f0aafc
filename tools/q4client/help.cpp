// q4client's help and code texts, laid out from the generated tables of protocol.tsv within 80
// columns: a long meaning is wrapped under its request.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "help.h"
#include "q4client/protocol_table.h"

namespace q4client {

namespace {

// Turns the generated tables into help text and answers lookups for the request parser and the
// reply printer. Lookups scan a table from its start and return a pointer into it, or null.
// Printed entries are built as a padded first column handed to wrap(), which fills in the words
// behind it. The full help and the help of one request share the lock table, the word texts and
// the code texts.
constexpr size_t kWidth = 79;

// The blank-separated words of text.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> ws;
    size_t k = 0;
    while (k < text.size()) {
        size_t e = text.find(' ', k);
        if (e == std::string::npos) e = text.size();
        // Blanks in a row give no empty words: in "a  b" the second blank is found at k itself, so
        // nothing is pushed and k moves on.
        if (e > k) ws.push_back(text.substr(k, e - k));
        k = e + 1;
    }
    return ws;
}

// Prints `first` and then the words of text, wrapped within kWidth columns; lines after the first
// are indented by `indent`.
void wrap(FILE* out, const std::string& first, const std::string& text, size_t indent) {
    std::string line = first;
    // True while the line holds only its prefix or indent. The next word is then added without a
    // blank and without a width check, so a word longer than the line is printed rather than
    // wrapped for ever.
    bool fresh = true;
    for (const std::string& w : words_of(text)) {
        // The 1 is the blank between: a line of 70 takes a word of 8 (79 in all), while a word of
        // 9 goes to the next line.
        if (!fresh && line.size() + 1 + w.size() > kWidth) {
            fprintf(out, "%s\n", line.c_str());
            line = std::string(indent, ' ');
            fresh = true;
        }
        if (!fresh) line += ' ';
        line += w;
        fresh = false;
    }
    fprintf(out, "%s\n", line.c_str());
}

// Always ends in a blank, so even an overlong text stays apart from what follows. Callers choose
// the wrap indent to match: two leading blanks, 7 columns and this blank make the 10 used for
// codes.
std::string pad(std::string s, size_t n) {
    if (s.size() < n) s.append(n - s.size(), ' ');
    return s + ' ';
}

// The table marks such a request by the first 11 letters of its text.
bool unsupported(const proto_request& r) { return strncmp(r.text, "unsupported", 11) == 0; }

const proto_word* word(const std::string& w) {
    for (const proto_word& x : kWords)
        if (w == x.word) return &x;
    return nullptr;
}

void print_locks(FILE* out) {
    fprintf(out, "Lock flags (the LOCK argument of KLRead, KLReadv, KLWrite, KLWritev, KLDelete\n"
                 "and the named-set requests):\n");
    for (const proto_lock& l : kLocks)
        wrap(out, "  " + pad(l.flags, 6), std::string("read: ") + l.read + "; write: " + l.write, 9);
    fprintf(out, "KLDelete always locks the item first; a lock held by another process answers\n"
                 "14005 with STATUS -5. Locks kept are let go by KLRelease, by a write with\n"
                 "flag 0 or 1, or by the log-off.\n");
}

void print_codes(FILE* out) {
    fprintf(out, "Return codes (negative: the run time's own error numbers, passed through):\n");
    for (const proto_code& c : kCodes) wrap(out, "  " + pad(std::to_string(c.code), 7), c.text, 10);
}

}  // namespace

const proto_request* request_by_code(int code) {
    for (const proto_request& r : kRequests)
        if (r.code == code) return &r;
    return nullptr;
}

const proto_request* request_by_name(const std::string& name) {
    for (const proto_request& r : kRequests)
        if (name == r.name) return &r;
    return nullptr;
}

// A null request counts as answering a code, so a reply to an unknown function code still gets its
// text.
bool answers_code(const proto_request* r) { return !r || strncmp(r->answer, "CODE", 4) == 0; }

// A negative code the table does not name is a run-time error number passed through (KLSubCall of a
// subroutine that ended with it): said so, and where its text is.
const char* code_text(int code) {
    for (const proto_code& c : kCodes)
        if (c.code == code) return c.text;
    if (code < 0) {
        // Shared by all calls: the text holds only until the next unknown negative code. A code of
        // -123 missing from the table reads "run-time error 123".
        static char said[96];
        snprintf(said, sizeof said, "run-time error %d; its text is in the machine's error log (q4debug log)", -code);
        return said;
    }
    return "no text known for this code";
}

void print_protocol_help(FILE* out) {
    fprintf(out, "\nRequests (q4client --help REQUEST tells one request's arguments, answer and\n"
                 "codes; the answer's first value is its return code):\n");
    // Unsupported requests are gathered here and listed in one paragraph at the end instead of
    // taking an entry each.
    std::string none;
    for (const proto_request& r : kRequests) {
        if (unsupported(r)) {
            none += std::string(none.empty() ? "" : ", ") + r.name;
            continue;
        }
        std::string head = "  " + pad(std::to_string(r.code), 2) + r.name + (r.args[0] ? " " : "") + r.args;
        fprintf(out, "%s\n", head.c_str());
        wrap(out, "        ", r.text, 8);
    }
    wrap(out, "Answered 30096 (not supported): ", none, 2);
    fprintf(out, "\nArguments and answers:\n");
    for (const proto_word& w : kWords) wrap(out, "  " + pad(w.word, 10), w.text, 13);
    fprintf(out, "\n");
    print_locks(out);
    fprintf(out, "\n");
    print_codes(out);
}

bool print_request_help(FILE* out, const std::string& request) {
    const proto_request* r = request_by_name(request);
    if (!r) {
        char* e;
        long c = strtol(request.c_str(), &e, 10);
        // The whole text must be a number, so "7x" is refused. The test for empty matters because
        // strtol reads an empty text as 0, which would pass for function code 0.
        if (!request.empty() && !*e) r = request_by_code((int)c);
    }
    if (!r) return false;
    fprintf(out, "%s (function code %d)\n", r->name, r->code);
    wrap(out, "  ", r->text, 2);
    fprintf(out, "Request:  %s%s%s\n", r->name, r->args[0] ? " " : "", r->args);
    fprintf(out, "Answer:   %s\n", r->answer);
    // Starts with a blank and gets one after each word, so the search for a word between blanks
    // finds whole words only and not parts of longer ones.
    std::string done = " ";
    bool lock = false;
    // Arguments and answer are gone through together, so a word used in both is explained once,
    // where it first occurs.
    for (const std::string& w : words_of(std::string(r->args) + " " + r->answer)) {
        if (done.find(" " + w + " ") != std::string::npos) continue;
        done += w + " ";
        lock = lock || w == "LOCK";
        if (const proto_word* x = word(w)) wrap(out, "  " + pad(w, 10), x->text, 13);
    }
    if (r->codes[0]) {
        fprintf(out, "Codes besides 0:\n");
        for (const std::string& w : words_of(r->codes)) {
            const int c = atoi(w.c_str());
            wrap(out, "  " + pad(std::to_string(c), 7), code_text(c), 10);
        }
    }
    if (lock) print_locks(out);
    return true;
}

}  // namespace q4client

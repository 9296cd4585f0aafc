// q4client: a parent for the client-API slave. It starts q4api_slave over two pipes, logs on,
// sends requests given on the command line or in a script and prints every reply readably.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "help.h"
#include "q4client/protocol_table.h"
#include "api/pipe.h"
#include "parent/parent.h"
#include "q4/machine_lock.h"
#include "zelrpc/zelrpc.h"

namespace {

// Starts a slave program as a child and talks to it over two pipes, one request at a time. main
// parses the options and all script and command-line requests first, then starts the slave, logs
// on and sends. A line goes through split() and parse_request() into a Request; records() points
// codec arguments at its values, and send_request() writes the block and chooses the reply reader
// by the first word that comes back. The steps share opt, the two descriptors and slave_pid. Once
// the slave runs, every way out leads through finish(), which reaps it.
const char* const kUsage =
    "Usage: q4client [OPTION]... [REQUEST]...\n"
    "Start the client-API slave over two pipes, log on, send each REQUEST (and the\n"
    "requests of a script) and print every reply.\n"
    "\n"
    "Options:\n"
    "  -s, --slave PATH         slave program (default: $Q4_SLAVE, else q4api_slave\n"
    "                           in PATH)\n"
    "  -u, --user NAME          user name to log on with (default: empty)\n"
    "  -p, --password TEXT      the user's password (default: empty)\n"
    "  -P, --password-file FILE the user's password: the first line of FILE (kept\n"
    "                           off the command line, where other users' ps would\n"
    "                           show it; default: none)\n"
    "  -a, --account TEXT       \"MACHINE:ACCOUNT[:ACCOUNT-PASSWORD]\", MACHINE being\n"
    "                           the machine's configuration DIR/tesk0 (for example\n"
    "                           /tmp/m/tesk0:MAIN; default: empty)\n"
    "      --comms-version N    comms version of the log-on block (default 4)\n"
    "      --client-version N   client version of the log-on block (default 6)\n"
    "      --zelrpc-version N   Zelrpc version sent before the log-on block\n"
    "                           (default 1)\n"
    "      --logon-args N       send only the first N of the five log-on arguments\n"
    "                           (default 5)\n"
    "  -f, --script FILE        read requests from FILE, one per line ('-':\n"
    "                           standard input); may be repeated (default: none)\n"
    "  -i, --interactive        after the other requests, read requests from\n"
    "                           standard input and send each as soon as its line is\n"
    "                           read (a program can drive the slave); each answer\n"
    "                           ends with a line \"done\"; a line that is no request\n"
    "                           is reported and skipped (default: off)\n"
    "      --hex                also print each reply packet in hexadecimal\n"
    "                           (default: off)\n"
    "      --no-codes           after an execute stream send \"NOC\" instead of \"GGA\":\n"
    "                           no codes (default: off, \"GGA\")\n"
    "      --debug SPEC         run the slave with APIDEBUG=SPEC\n"
    "                           (\"file[!service[!level]]\"; default: the slave\n"
    "                           keeps the APIDEBUG of the environment)\n"
    "      --timeout SECONDS    longest wait for any answer of the slave\n"
    "                           (default 60)\n"
    "  -h, --help [REQUEST]     show this help, or one request's arguments, answer\n"
    "                           and codes\n"
    "\n"
    "Requests: a request name such as KLRead (or its function code, 0..85) followed\n"
    "by its arguments, separated by blanks, for example KLOpen 0 s:DATA, then\n"
    "KLWrite 1 0 s:A1 s:text. In a script, one request per line; '#' starts a\n"
    "comment line. A bare number is sent as an integer: give strings (item ids too)\n"
    "as s:TEXT or \"TEXT\".\n"
    "  123  -4  i:7         32-bit integer (type 0)\n"
    "  \"text\"  s:text       counted string (type 3)\n"
    "  c:text               NUL-terminated bytes (type 2)\n"
    "  l:text               64-bit integer as text (type 6)\n"
    "  d:1.5                double (type 1)\n"
    "  ia:1,2,3  da:1.5,2   integer and double arrays (types 4 and 5; 'ia:' is\n"
    "                       empty)\n"
    "  !count=N             send N as the argument count instead of the number of\n"
    "                       values\n"
    "  !block=HEX           send these bytes as the request block instead of the\n"
    "                       values\n"
    "  !input=TEXT          write TEXT on the request pipe right after the request\n"
    "                       (the standard input of a command that the request runs)\n"
    "  !noread              read no reply: the client stands still as one that\n"
    "                       stopped reading, until its standard input ends, and\n"
    "                       then exits\n"
    "Text may be quoted (\"a b\") and holds escapes: \\F (FE attribute mark), \\V (FD\n"
    "value mark), \\S (FC subvalue mark), \\T (FB text mark), \\R (FF segment mark),\n"
    "\\xHH, \\n, \\r, \\t, \\0, \\\\ and \\\".\n"
    "\n"
    "Output, one item per line:\n"
    "  handshake GGA\n"
    "  logon CODE (TEXT)        [  message \"...\" when the slave sent one]\n"
    "  > REQUEST                the request as sent (by name when given by name)\n"
    "  reply CODE (TEXT)        the return code and its meaning, then each further\n"
    "                           value: \"  [i] TYPE VALUE\" with TYPE int, dbl, chr,\n"
    "                           str, i64, ia or da, text shown with the escapes\n"
    "                           above\n"
    "  execute                  an execute stream: \"  | line\" for each output line\n"
    "                           (as relayed, CR shown as \\r), \"  eot\" for an 0x04\n"
    "                           byte, \"  end\", \"  codes A B (TEXT)\" (A not 0: the\n"
    "                           command could not be run)\n"
    "  slave exit N             (or \"slave signal N\") when the slave has ended\n"
    "\n"
    "Exit status: 0 done, 1 log-on refused, 2 bad usage or request, 3 the slave\n"
    "failed (ended by a signal) or closed a pipe early.\n";


// The steps after the slave's start return these too: EXIT_OK means go on, and any other value
// means that finish() has already run and the value is the exit status.
enum { EXIT_OK = 0, EXIT_LOGON = 1, EXIT_USAGE = 2, EXIT_SLAVE = 3 };
// The longest wait for the log-on's answer: longer than a log-on waits for a machine to come up.
constexpr int kLogonWait = 90;

// The defaults here are repeated in the usage text, so a change has to be made in both places.
struct Options {
    std::string slave;
    std::string user, password, account;
    int comms_version = 4;
    int client_version = 6;
    int zelrpc_version = 1;
    // Kept within 0 to 5 by parse_options; logon() cuts its list of five values to this length.
    int logon_args = 5;
    std::vector<std::string> scripts;
    std::vector<std::string> requests;
    bool hex = false;
    bool no_codes = false;
    std::string debug;
    // Tells an empty --debug text from no --debug at all: the empty one still replaces APIDEBUG in
    // the slave's environment.
    bool have_debug = false;
    bool interactive = false;
    int timeout = 60;
};

// One value of a request, with its own storage.
struct Value {
    // Decides which one of the other fields counts: i, d, text (for the char, string and 64-bit
    // types), ints or dbls.
    int type = 0;
    int i = 0;
    double d = 0;
    std::string text;
    std::vector<int32_t> ints;
    std::vector<double> dbls;
};

// One parsed request line. The modifiers overrule what would be derived from the values, but the
// values are still kept for display and for the count.
struct Request {
    std::vector<Value> values;
    std::string shown;       // the request as sent, normalised
    bool have_count = false; // !count=N
    int count = 0;
    bool have_block = false; // !block=HEX
    std::string block;
    bool have_input = false; // !input=TEXT
    // Sent in the same write, directly behind the block and outside its length.
    std::string input;
    bool no_read = false;    // !noread
    bool named = false;      // the function code was given by its request name
};

Options opt;
int req_fd = -1;    // we write requests here
int reply_fd = -1;  // the slave's replies arrive here
pid_t slave_pid = -1;

// ---------------------------------------------------------------------------------------------
// Text

std::string escape(const char* p, size_t n) {
    std::string o;
    for (size_t k = 0; k < n; k++) {
        // Without the cast the mark bytes 0xFB to 0xFF would be negative where char is signed and
        // match none of the cases.
        unsigned char c = (unsigned char)p[k];
        switch (c) {
            case 0xFE: o += "\\F"; break;
            case 0xFD: o += "\\V"; break;
            case 0xFC: o += "\\S"; break;
            case 0xFB: o += "\\T"; break;
            case 0xFF: o += "\\R"; break;
            case '\\': o += "\\\\"; break;
            case '"': o += "\\\""; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                // Any other byte outside printable ASCII becomes two hex digits, for example 0x04
                // as \x04. unescape() reads every form written here, so shown text can be pasted
                // into a request.
                if (c >= 0x20 && c < 0x7f) {
                    o += (char)c;
                } else {
                    char b[8];
                    snprintf(b, sizeof b, "\\x%02X", c);
                    o += b;
                }
        }
    }
    return o;
}

// Gives -1 for a character that is no hex digit; callers test for it before they combine two
// digits.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of s. false on a bad escape.
bool unescape(const std::string& s, std::string* out) {
    // On a bad escape, out keeps what was decoded up to there.
    out->clear();
    for (size_t k = 0; k < s.size(); k++) {
        char c = s[k];
        if (c != '\\') {
            *out += c;
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++k >= s.size()) return false;
        switch (s[k]) {
            case 'F': *out += (char)0xFE; break;
            case 'V': *out += (char)0xFD; break;
            case 'S': *out += (char)0xFC; break;
            case 'T': *out += (char)0xFB; break;
            case 'R': *out += (char)0xFF; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case '0': *out += '\0'; break;
            case '\\': *out += '\\'; break;
            case '"': *out += '"'; break;
            case 'x': {
                // A digit missing at the end of the text counts as a bad one. \x41 gives 4 * 16 +
                // 1 = 65.
                int h = k + 1 < s.size() ? hexval(s[k + 1]) : -1;
                int l = k + 2 < s.size() ? hexval(s[k + 2]) : -1;
                if (h < 0 || l < 0) return false;
                *out += (char)(h * 16 + l);
                // k stands on the x; this steps over the two digits and the loop moves on from the
                // last.
                k += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Splits a request line into raw tokens: blanks separate, double quotes group (with escapes).
bool split(const std::string& line, std::vector<std::string>* toks, std::string* err) {
    size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r' || line[k] == '\n')) k++;
        if (k >= line.size()) break;
        // Tokens keep their quotes and backslashes. The parser needs them to tell "1" from 1 and
        // to find the prefix; decoding comes later, in token_text().
        std::string t;
        bool inq = false;
        while (k < line.size()) {
            char c = line[k];
            if (!inq && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            // Quotes may open in the middle of a token, so s:"a b" stays one token.
            if (c == '"') inq = !inq;
            // An escaped character is copied together with its backslash, so \" does not close the
            // quote and an escaped blank does not end the token.
            if (c == '\\' && k + 1 < line.size()) {
                t += c;
                t += line[k + 1];
                k += 2;
                continue;
            }
            t += c;
            k++;
        }
        if (inq) {
            *err = "unterminated quote";
            return false;
        }
        toks->push_back(t);
    }
    return true;
}

// The text of a value token: quoted or bare, escapes decoded.
bool token_text(const std::string& raw, std::string* out) {
    // Takes off only a pair of quotes around the whole text. The text of s:"a b" comes here
    // without its prefix, so its quotes are the outer ones. The size test keeps a single quote
    // from counting as both ends.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return unescape(raw.substr(1, raw.size() - 2), out);
    return unescape(raw, out);
}

bool parse_int(const std::string& s, int* v) {
    if (s.empty()) return false;
    char* e;
    // strtol reports overflow only through errno and never clears it, so an old error would make a
    // good number look bad.
    errno = 0;
    long x = strtol(s.c_str(), &e, 10);
    // The whole text must be used up, and long can be wider than 32 bits: 2147483648 is refused
    // here. The target is left untouched on failure.
    if (*e || errno || x < INT32_MIN || x > INT32_MAX) return false;
    *v = (int)x;
    return true;
}

bool parse_dbl(const std::string& s, double* v) {
    if (s.empty()) return false;
    char* e;
    *v = strtod(s.c_str(), &e);
    // Text left over behind the number makes the value bad, though v has been written by then.
    return *e == 0;
}

std::string fmt_dbl(double d) {
    char b[64];
    // 17 significant digits are enough to get the same double back, at the price of showing 0.1 as
    // 0.10000000000000001.
    snprintf(b, sizeof b, "%.17g", d);
    return b;
}

// Writes a value in the syntax that parse_request() reads, so the line shown for a request can be
// sent again.
std::string show_value(const Value& v) {
    switch (v.type) {
        case QZRPC_TYPE_INT: return std::to_string(v.i);
        case QZRPC_TYPE_DOUBLE: return "d:" + fmt_dbl(v.d);
        case QZRPC_TYPE_CHAR: return "c:\"" + escape(v.text.data(), v.text.size()) + "\"";
        case QZRPC_TYPE_STRING: return "\"" + escape(v.text.data(), v.text.size()) + "\"";
        case QZRPC_TYPE_INT64: return "l:\"" + escape(v.text.data(), v.text.size()) + "\"";
        case QZRPC_TYPE_INT_ARRAY: {
            std::string s = "ia:";
            for (size_t k = 0; k < v.ints.size(); k++) s += (k ? "," : "") + std::to_string(v.ints[k]);
            return s;
        }
        default: {
            std::string s = "da:";
            for (size_t k = 0; k < v.dbls.size(); k++) s += (k ? "," : "") + fmt_dbl(v.dbls[k]);
            return s;
        }
    }
}

// Fills a Request from one line. The Request must be fresh: values are appended and the flags are
// only ever switched on. On failure err says why, and rq may be half filled.
bool parse_request(const std::string& line, Request* rq, std::string* err) {
    std::vector<std::string> toks;
    if (!split(line, &toks, err)) return false;
    if (toks.empty()) {
        *err = "empty request";
        return false;
    }
    for (size_t n = 0; n < toks.size(); n++) {
        const std::string& t = toks[n];
        Value v;
        // Modifiers add no value, so they do not count as arguments.
        if (t[0] == '!') {
            // rfind with position 0 tests for a beginning; the number starts after the 7
            // characters of "!count=".
            if (t.rfind("!count=", 0) == 0) {
                rq->have_count = true;
                if (!parse_int(t.substr(7), &rq->count)) {
                    *err = "bad count in " + t;
                    return false;
                }
            } else if (t.rfind("!block=", 0) == 0) {
                std::string h = t.substr(7);
                // Two digits make a byte, so an odd number cannot be split up.
                if (h.size() % 2) {
                    *err = "odd number of hex digits in " + t;
                    return false;
                }
                // Remembered apart from the text, because an empty !block= is still a block and is
                // sent with length 0.
                rq->have_block = true;
                rq->block.clear();
                for (size_t k = 0; k < h.size(); k += 2) {
                    int a = hexval(h[k]), b = hexval(h[k + 1]);
                    if (a < 0 || b < 0) {
                        *err = "bad hex digit in " + t;
                        return false;
                    }
                    rq->block += (char)(a * 16 + b);
                }
            } else if (t.rfind("!input=", 0) == 0) {
                rq->have_input = true;
                if (!token_text(t.substr(7), &rq->input)) {
                    *err = "bad text in " + t;
                    return false;
                }
            } else if (t == "!noread") {
                rq->no_read = true;
            } else {
                *err = "unknown modifier " + t;
                return false;
            }
            continue;
        }
        size_t colon = t.find(':');
        // A quoted token has no prefix, so a colon inside the quotes belongs to the text.
        // Otherwise the first colon decides: s:DATA:1 is the string DATA:1.
        std::string prefix = colon != std::string::npos && t[0] != '"' ? t.substr(0, colon) : "";
        std::string rest = colon != std::string::npos ? t.substr(colon + 1) : "";
        bool ok = true;
        if (t[0] == '"') {
            v.type = QZRPC_TYPE_STRING;
            ok = token_text(t, &v.text);
        } else if (parse_int(t, &v.i)) {
            // Tried before the prefixes and names, so a bare number is an integer everywhere, and
            // at the start of the line it is the function code.
            v.type = QZRPC_TYPE_INT;
        } else if (prefix == "i") {
            v.type = QZRPC_TYPE_INT;
            ok = parse_int(rest, &v.i);
        } else if (prefix == "s" || prefix == "c" || prefix == "l") {
            // The 64-bit type travels as text and is not checked for being a number.
            v.type = prefix == "s" ? QZRPC_TYPE_STRING : prefix == "c" ? QZRPC_TYPE_CHAR : QZRPC_TYPE_INT64;
            ok = token_text(rest, &v.text);
        } else if (prefix == "d") {
            v.type = QZRPC_TYPE_DOUBLE;
            ok = parse_dbl(rest, &v.d);
        } else if (prefix == "ia" || prefix == "da") {
            v.type = prefix == "ia" ? QZRPC_TYPE_INT_ARRAY : QZRPC_TYPE_DOUBLE_ARRAY;
            size_t k = 0;
            // An empty list skips the loop and gives an empty array. A comma at the end is
            // harmless: "1,2," leaves k at the end after the 2. An empty item in the middle, as in
            // "1,,2", fails to parse.
            while (ok && k < rest.size()) {
                size_t e = rest.find(',', k);
                if (e == std::string::npos) e = rest.size();
                std::string item = rest.substr(k, e - k);
                if (v.type == QZRPC_TYPE_INT_ARRAY) {
                    int x = 0;
                    ok = parse_int(item, &x);
                    v.ints.push_back(x);
                } else {
                    double x = 0;
                    ok = parse_dbl(item, &x);
                    v.dbls.push_back(x);
                }
                k = e + 1;
            }
        } else if (n == 0) {
            // Only the very first token may be a name; modifiers go behind it. From the second
            // token on, a bare word is an error, so a string without s: or quotes does not slip
            // through.
            const q4client::proto_request* r = q4client::request_by_name(t);
            if (!r) {
                *err = t + ": no such request (q4client --help lists them)";
                return false;
            }
            v.type = QZRPC_TYPE_INT;
            v.i = r->code;
            rq->named = true;
        } else {
            ok = false;
        }
        if (!ok) {
            *err = "cannot read value " + t;
            return false;
        }
        rq->values.push_back(v);
    }
    // Rebuilt from the parsed values instead of repeating the input: KLWrite 1 0 s:A1 s:text is
    // shown as KLWrite 1 0 "A1" "text". With a named request the first value appears as its name,
    // and the lookup cannot fail since the code came from the same table.
    std::string shown;
    for (const Value& v : rq->values)
        shown += (shown.empty() ? "" : " ") +
                 (rq->named && shown.empty() ? std::string(q4client::request_by_code(v.i)->name) : show_value(v));
    if (rq->have_count) shown += (shown.empty() ? "" : " ") + std::string("!count=") + std::to_string(rq->count);
    if (rq->have_block) {
        std::string h = "!block=";
        // unsigned char keeps bytes from 0x80 up from being widened as negative numbers, which
        // would print more than two digits.
        for (unsigned char c : rq->block) {
            char b[4];
            snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        shown += (shown.empty() ? "" : " ") + h;
    }
    if (rq->have_input) shown += (shown.empty() ? "" : " ") + std::string("!input=\"") + escape(rq->input.data(), rq->input.size()) + "\"";
    if (rq->no_read) shown += (shown.empty() ? "" : " ") + std::string("!noread");
    rq->shown = shown;
    return true;
}

// Argument records pointing at the values' storage.
std::vector<qzrpcdata> records(std::vector<Value>& vals) {
    // The records borrow the values' memory, so vals must neither change size nor go away until
    // the packet is built.
    std::vector<qzrpcdata> list(vals.size());
    for (size_t k = 0; k < vals.size(); k++) {
        Value& v = vals[k];
        qzrpcdata& d = list[k];
        memset(&d, 0, sizeof d);
        d.datatype = v.type;
        // Right for the scalar types; the cases below replace it with a byte or element count.
        d.datalen = 1;
        switch (v.type) {
            case QZRPC_TYPE_INT: d.arg.qz_int = v.i; break;
            case QZRPC_TYPE_DOUBLE: d.arg.qz_dbl = v.d; break;
            case QZRPC_TYPE_CHAR:
            case QZRPC_TYPE_INT64:
                d.datalen = (int)v.text.size();
                d.arg.qz_chr = &v.text[0];
                break;
            case QZRPC_TYPE_STRING:
                d.datalen = (int)v.text.size();
                d.arg.qz_str.len = (int)v.text.size();
                d.arg.qz_str.text = &v.text[0];
                break;
            case QZRPC_TYPE_INT_ARRAY:
                d.datalen = (int)v.ints.size();
                // An empty vector's data() may be any pointer, so an empty array is passed as
                // null.
                d.arg.qz_int_ptr = v.ints.empty() ? nullptr : v.ints.data();
                break;
            default:
                d.datalen = (int)v.dbls.size();
                d.arg.qz_dbl_ptr = v.dbls.empty() ? nullptr : v.dbls.data();
        }
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// Pipes

// Reads exactly n bytes within the time-out. n, or the count read when the pipe ended, or -1 on
// time-out.
int read_exact(int fd, void* buf, int n) {
    char* p = (char*)buf;
    int got = 0;
    while (got < n) {
        struct pollfd pf = {fd, POLLIN, 0};
        // The time-out starts again for each piece that arrives: it limits the silence between
        // pieces, not the time for all n bytes.
        int r = poll(&pf, 1, opt.timeout * 1000);
        if (r < 0 && errno == EINTR) continue;
        // Bytes already read are given up here, so after -1 the place in the stream is lost and
        // callers end the session.
        if (r == 0) return -1;
        r = api_pipe_read(fd, p + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// True only when every byte was taken; a short write counts as failure.
bool write_all(int fd, const std::string& bytes) {
    return api_pipe_write_full(fd, bytes.data(), (int)bytes.size()) == (int)bytes.size();
}

// The four bytes of v in the machine's own order, as both ends of a pipe share the machine. The
// words of a packet header are big-endian instead and are read with be32().
std::string word(int32_t v) { return std::string((const char*)&v, 4); }

// Ends the session and gives the exit status. Closing the request pipe first lets the slave see
// the end of its input. Its output is drained before the wait, since a slave blocked on a full
// pipe would never exit.
int finish(int status) {
    if (req_fd >= 0) close(req_fd);
    req_fd = -1;
    // Whatever the slave still says is dropped; wait until it has gone.
    char buf[4096];
    for (;;) {
        struct pollfd pf = {reply_fd, POLLIN, 0};
        int r = poll(&pf, 1, opt.timeout * 1000);
        // Stops after one time-out of silence, so a mute slave cannot hold up the drain for ever.
        if (r <= 0) break;
        if (read(reply_fd, buf, sizeof buf) <= 0) break;
    }
    close(reply_fd);
    int st = 0;
    pid_t w;
    // A signal may interrupt the wait; giving up then would lose the slave's exit status.
    while ((w = waitpid(slave_pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w == slave_pid) {
        if (WIFEXITED(st))
            printf("slave exit %d\n", WEXITSTATUS(st));
        else if (WIFSIGNALED(st))
            printf("slave signal %d\n", WTERMSIG(st));
        // A slave killed by a signal failed, whatever the requests before it answered.
        if (WIFSIGNALED(st) && status == EXIT_OK) status = EXIT_SLAVE;
    }
    fflush(stdout);
    return status;
}

// The machine of an account text "MACHINE:ACCOUNT[:PASSWORD]" (empty without a colon).
std::string machine_of(const std::string& account) {
    // The first colon ends the machine: /tmp/m/tesk0:MAIN gives /tmp/m/tesk0.
    const size_t c = account.find(':');
    return c == std::string::npos ? std::string() : account.substr(0, c);
}

// Whether the machine whose configuration is `machine` has stopped: its folder's q4machine.running,
// held by every process of a running machine, is there and nobody holds it.
bool machine_stopped(const std::string& machine) {
    return q4::machine_lock_state(machine.c_str()) == q4::machine_lock::free;
}

// The slave ended before it answered: a machine that stopped ends its slaves, which is said as the
// cause when it is so.
int slave_gone(const char* what) {
    // Prints the cause and what was being waited for, then ends the session. The value is always a
    // failing status, so callers return it directly.
    const std::string machine = machine_of(opt.account);
    if (machine_stopped(machine))
        printf("the machine %s is not running: it stopped, and its slave with it (%s)\n", machine.c_str(), what);
    else
        printf("slave closed the reply pipe (%s)\n", what);
    return finish(EXIT_SLAVE);
}

// ---------------------------------------------------------------------------------------------
// Replies

void print_hex(const unsigned char* p, int n) {
    std::string s = "  packet";
    for (int k = 0; k < n; k++) {
        char b[4];
        // A blank before every fourth byte groups the dump into 32-bit words, which is how the
        // header is laid out.
        snprintf(b, sizeof b, "%s%02x", k % 4 == 0 ? " " : "", p[k]);
        s += b;
    }
    printf("%s\n", s.c_str());
}

uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The reply code's line: the code and its text, unless the request's answer holds no code and the
// value is one it answers (KLAlpha's 1 or 0); a request the table does not know is taken to answer
// a code, as the slave answers unknown codes 30096.
void print_code(int code, const q4client::proto_request* rq) {
    if (q4client::answers_code(rq) || (code != 0 && code != 1))
        printf("reply %d (%s)\n", code, q4client::code_text(code));
    else
        printf("reply %d\n", code);
}

void print_reply(unsigned char* pkt, int len, const q4client::proto_request* rq) {
    // The length is tested first, since the header fields below are read at fixed offsets up to
    // byte 23.
    if (len < QZRPC_HEADER_SIZE || pkt[0] != QZRPC_MAGIC) {
        printf("reply unreadable (no packet header)\n");
        print_hex(pkt, len);
        return;
    }
    // Dumped before the remaining checks, so a packet that they refuse can still be looked at.
    if (opt.hex) print_hex(pkt, len);
    int datalen = (int)be32(pkt + 4);
    uint32_t w5 = be32(pkt + 20);
    // One word holds both: 0x00020000 means two values and no name.
    int argc = (int)(w5 >> 16), namelen = (int)(w5 & 0xffff);
    // The header must agree with the length announced on the pipe. Compressed or scrambled packets
    // are reported and not decoded.
    if (datalen != len - QZRPC_HEADER_SIZE || pkt[13] || pkt[14]) {
        printf("reply unreadable (data length %d, packet %d, compressed %d, scrambled %d)\n", datalen, len, pkt[13], pkt[14]);
        return;
    }
    if (argc == 0) {
        printf("reply (no values)\n");
        return;
    }
    // One record more than the argument count, leaving room for a name behind the values.
    std::vector<qzrpcdata> list((size_t)argc + 1);
    int total = argc;
    int rc = qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, (char*)pkt + QZRPC_HEADER_SIZE, datalen, &total, argc,
                               namelen, list.data());
    if (rc != 0) {
        printf("reply unreadable (unpack code %d)\n", rc);
        return;
    }
    if (list[0].datatype == QZRPC_TYPE_INT)
        print_code(list[0].arg.qz_int, rq);
    else
        printf("reply (first value of type %d)\n", list[0].datatype);
    // The first value has its own line above, so the numbering shown starts at 1.
    for (int k = 1; k < argc; k++) {
        const qzrpcdata& d = list[k];
        std::string v;
        switch (d.datatype) {
            case QZRPC_TYPE_INT: v = "int " + std::to_string(d.arg.qz_int); break;
            case QZRPC_TYPE_DOUBLE: v = "dbl " + fmt_dbl(d.arg.qz_dbl); break;
            case QZRPC_TYPE_CHAR:
                // A null text is shown as empty; building a string from it would be undefined.
                v = "chr \"" + (d.arg.qz_chr ? escape(d.arg.qz_chr, (size_t)d.datalen) : std::string()) + "\"";
                break;
            case QZRPC_TYPE_INT64:
                v = "i64 \"" + (d.arg.qz_chr ? escape(d.arg.qz_chr, (size_t)d.datalen) : std::string()) + "\"";
                break;
            case QZRPC_TYPE_STRING:
                v = "str \"" + (d.arg.qz_str.text ? escape(d.arg.qz_str.text, (size_t)d.arg.qz_str.len) : std::string()) +
                    "\"";
                break;
            case QZRPC_TYPE_INT_ARRAY:
                v = "ia [";
                for (int e = 0; e < d.datalen; e++) v += (e ? "," : "") + std::to_string(d.arg.qz_int_ptr[e]);
                v += "]";
                break;
            default:
                v = "da [";
                for (int e = 0; e < d.datalen; e++) v += (e ? "," : "") + fmt_dbl(d.arg.qz_dbl_ptr[e]);
                v += "]";
        }
        printf("  [%d] %s\n", k, v.c_str());
    }
}

// Reads one reply packet of length len. false when the pipe ended.
bool read_packet(int len, const q4client::proto_request* rq) {
    // Checked before the buffer is made: a negative length would turn into a huge size_t.
    if (len < 1 || len > qzrpc_max_message_size) {
        printf("reply length %d out of range\n", len);
        return false;
    }
    std::vector<unsigned char> pkt((size_t)len);
    if (read_exact(reply_fd, pkt.data(), len) != len) return false;
    // An unreadable packet is reported but still counts as read, because all its bytes are off the
    // pipe and the next reply starts in the right place.
    print_reply(pkt.data(), len, rq);
    return true;
}

// A last line without a line end is printed too, and a line end at the very end adds no empty
// line. "a\n\nb" gives three lines, the middle one empty.
void print_lines(const std::string& text) {
    size_t k = 0;
    while (k < text.size()) {
        size_t e = text.find('\n', k);
        if (e == std::string::npos) e = text.size();
        printf("  | %s\n", escape(text.data() + k, e - k).c_str());
        k = e + 1;
    }
}

// The execute stream, after its start word: the relayed output, the end byte, then the codes.
bool read_execute() {
    printf("execute\n");
    // The relay reader keeps state between calls; what an earlier stream left must not run into
    // this one.
    api_read_remap_reset();
    char buf[4096];
    // Output is collected until a stream mark or a failure, so a line split over two reads is
    // printed in one piece.
    std::string text;
    for (;;) {
        klstring s = {0, buf};
        int end = 0;
        // Bytes the relay already holds do not make the pipe readable, so polling now could sit
        // out the whole time-out with data at hand.
        if (!api_read_remap_held()) {
            struct pollfd pf = {reply_fd, POLLIN, 0};
            if (poll(&pf, 1, opt.timeout * 1000) == 0) {
                print_lines(text);
                printf("  no output within %d s\n", opt.timeout);
                return false;
            }
        }
        int rc = api_read_remap(reply_fd, &s, (int)sizeof buf, &end);
        // Added before rc is looked at, so that output delivered together with a failure is still
        // shown.
        text.append(buf, (size_t)s.len);
        if (rc != 0) {
            print_lines(text);
            printf("  relay failed %d\n", rc);
            return false;
        }
        // This mark only closes a section of the output and the stream goes on; the end mark alone
        // leaves the loop.
        if (end == API_REMAP_EOT) {
            print_lines(text);
            text.clear();
            printf("  eot\n");
        } else if (end == API_REMAP_END) {
            break;
        }
    }
    print_lines(text);
    printf("  end\n");
    // The answer to the end mark. After "NOC" no codes are read, so waiting for them would run
    // into the time-out.
    if (!write_all(req_fd, opt.no_codes ? "NOC" : "GGA")) return false;
    if (!opt.no_codes) {
        int32_t c[2];
        // Two words in the machine's byte order, without a length or a header in front.
        if (read_exact(reply_fd, c, 8) != 8) return false;
        // The first code is not 0 only when the command could not be run at all: a command that ran
        // and failed tells so in its output.
        printf("  codes %d %d (%s)\n", c[0], c[1],
               c[0] ? q4client::code_text(c[0]) : "the command ran: its output tells how it ended");
    }
    return true;
}

// Sends one request and prints its answer. After anything but EXIT_OK the slave has been reaped
// and the descriptors closed, so no further request may follow.
int send_request(Request& rq) {
    std::string block;
    int count;
    if (rq.have_block) {
        block = rq.block;
        // With a raw block the values are not encoded, but their number is still the count unless
        // !count gives another.
        count = rq.have_count ? rq.count : (int)rq.values.size();
    } else {
        std::vector<qzrpcdata> list = records(rq.values);
        count = (int)list.size();
        // A line of modifiers alone has no values, and nothing is built for it.
        if (count > 0) {
            char* pkt;
            int len;
            int rc = qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, count, list.data(), nullptr, &pkt, &len);
            if (rc != 0) {
                fprintf(stderr, "q4client: request not built, code %d\n", rc);
                return finish(EXIT_USAGE);
            }
            // Only the part behind the packet header goes on the pipe; the length and count words
            // take the header's place.
            block.assign(pkt + QZRPC_HEADER_SIZE, (size_t)(len - QZRPC_HEADER_SIZE));
        }
        // A request block is never empty.
        if (block.empty()) block.assign(4, '\0');
        // Set last, so !count changes the announced number and leaves the block as it was built.
        if (rq.have_count) count = rq.count;
    }
    // Printed and flushed ahead of the write, so a reader of our output sees the request even if
    // no answer ever comes.
    printf("> %s\n", rq.shown.c_str());
    fflush(stdout);
    if (!write_all(req_fd, word((int32_t)block.size()) + word(count) + block + rq.input))
        return slave_gone("request not written");
    if (rq.no_read) {
        // A client that hangs: the slave's replies pile up unread until the driver ends our input.
        printf("  not read\n");
        fflush(stdout);
        while (getc(stdin) != EOF) {
        }
        // Exits here because returning EXIT_OK would tell the caller to send the next request.
        exit(finish(EXIT_OK));
    }
    int32_t first;
    // The first word decides what follows: 0 starts an execute stream, any other value is the
    // length of a reply packet.
    int r = read_exact(reply_fd, &first, 4);
    // A negative count is a time-out and is reported as such; a short one means that the pipe was
    // closed.
    if (r != 4) return r < 0 ? (printf("no answer within %d s\n", opt.timeout), finish(EXIT_SLAVE)) : slave_gone("no reply");
    if (first == 0) {
        if (!read_execute()) return slave_gone("execute stream");
    } else if (!read_packet(first, rq.values.empty() || rq.values[0].type != QZRPC_TYPE_INT || rq.have_block
                                          ? nullptr
                                          : q4client::request_by_code(rq.values[0].i))) {
        // The request is looked up only when the first value is an integer and no raw block
        // replaced the values. Otherwise it stays unknown, and the reply is read as one that
        // starts with a code.
        return slave_gone("reply cut short");
    }
    fflush(stdout);
    return EXIT_OK;
}

// Looks in order at --slave, Q4_SLAVE and the folders of PATH; the first two are taken without a
// check that the program exists.
std::string find_slave() {
    if (!opt.slave.empty()) return opt.slave;
    if (const char* e = getenv("Q4_SLAVE")) return e;
    const char* path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t k = 0;
    // The equal sign matters for a PATH that ends in a colon: k then equals the size, and the
    // empty last part stands for the current folder.
    while (k <= p.size()) {
        size_t e = p.find(':', k);
        if (e == std::string::npos) e = p.size();
        std::string cand = (e > k ? p.substr(k, e - k) : std::string(".")) + "/q4api_slave";
        if (access(cand.c_str(), X_OK) == 0) return cand;
        k = e + 1;
    }
    // Nothing found: the bare name goes on, so a failed start is reported with it.
    return "q4api_slave";
}

// Takes the slave's three handshake bytes, sends the log-on block and reads the answer. Returns
// EXIT_OK with the session open, or a failing status after finish().
int logon() {
    char gga[3];
    int r = read_exact(reply_fd, gga, 3);
    if (r != 3) return r < 0 ? (printf("no handshake within %d s\n", opt.timeout), finish(EXIT_SLAVE)) : slave_gone("handshake");
    printf("handshake %s\n", escape(gga, 3).c_str());

    // The password travels scrambled with the comms version.
    std::string pw = opt.password;
    for (char& c : pw) {
        // Each byte is XORed with the low byte of the version: with version 4, 'a' (0x61) becomes
        // 0x65. A byte equal to the version becomes 0 and ends the text early, hence the warning.
        c = (char)(c ^ (opt.comms_version & 0xff));
        if (c == 0) fprintf(stderr, "q4client: warning: the password holds a byte equal to the comms version; it is cut there\n");
    }
    // The order is fixed: comms version, client version, user, password, account.
    std::vector<Value> vals(5);
    vals[0].type = QZRPC_TYPE_INT;
    vals[0].i = opt.comms_version;
    vals[1].type = QZRPC_TYPE_INT;
    vals[1].i = opt.client_version;
    vals[2].type = vals[3].type = vals[4].type = QZRPC_TYPE_STRING;
    vals[2].text = opt.user;
    vals[3].text = pw;
    vals[4].text = opt.account;
    // Cuts from the end: --logon-args 3 leaves out the password and the account. It must come
    // before records(), whose pointers a later resize would spoil.
    vals.resize((size_t)opt.logon_args);
    std::vector<qzrpcdata> list = records(vals);
    std::string block;
    if (!list.empty()) {
        char* pkt;
        int len;
        int rc = qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, (int)list.size(), list.data(), nullptr, &pkt, &len);
        if (rc != 0) {
            fprintf(stderr, "q4client: log-on block not built, code %d\n", rc);
            return finish(EXIT_USAGE);
        }
        block.assign(pkt + QZRPC_HEADER_SIZE, (size_t)(len - QZRPC_HEADER_SIZE));
    }
    // With no log-on arguments nothing was built, so four zero bytes stand in for the block.
    if (block.empty()) block.assign(4, '\0');
    // The Zelrpc version goes in front this once; later requests start with the block length.
    if (!write_all(req_fd, word(opt.zelrpc_version) + word((int32_t)block.size()) + word((int32_t)list.size()) + block))
        return slave_gone("log-on block not written");
    int32_t code;
    // A log-on to a machine that is not running waits for it a while before it is refused.
    const int wait = opt.timeout;
    opt.timeout = opt.timeout > kLogonWait ? opt.timeout : kLogonWait;
    r = read_exact(reply_fd, &code, 4);
    // Put back before anything else waits, finish() included, so only the log-on answer gets the
    // longer limit.
    opt.timeout = wait;
    if (r != 4) {
        // Asked for the machine's own trouble first, as it tells more than a missing answer does;
        // null means that there is none to report.
        if (const char* p = api_machine_problem(machine_of(opt.account).c_str()))
            fprintf(stderr, "q4client: log-on refused: %s\n", p);
        return r < 0 ? (printf("no log-on answer within %d s\n", kLogonWait), finish(EXIT_SLAVE)) : slave_gone("log-on answer");
    }
    printf("logon %d (%s)\n", code, q4client::code_text(code));
    if (code != 0) {
        int32_t ml;
        // A refusal may be followed by a length and a text. A length outside 1 to
        // API_SERVERMSG_SIZE - 1 is not followed up, and the log-on still ends as refused.
        if (read_exact(reply_fd, &ml, 4) == 4 && ml > 0 && ml < API_SERVERMSG_SIZE) {
            std::string m((size_t)ml, '\0');
            if (read_exact(reply_fd, &m[0], ml) == ml) printf("  message \"%s\"\n", escape(m.data(), m.size()).c_str());
        }
        return finish(EXIT_LOGON);
    }
    return EXIT_OK;
}

// The first line of a file (without its line end); false with a message when it cannot be read.
bool read_first_line(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "q4client: cannot read %s\n", path.c_str());
        return false;
    }
    out->clear();
    // Read byte by byte, so the line may have any length. An empty file gives an empty text and
    // counts as success.
    for (int c; (c = fgetc(f)) != EOF && c != '\n';) out->push_back(char(c));
    fclose(f);
    // A file with CR LF line ends would otherwise add the CR to the password.
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

// Moves k onto the value, so the option loop goes on behind it. The value is taken as it stands,
// even when it starts with a dash.
bool need_value(int argc, char** argv, int* k, std::string* out) {
    if (*k + 1 >= argc) {
        fprintf(stderr, "q4client: %s needs a value\n", argv[*k]);
        return false;
    }
    *out = argv[++*k];
    return true;
}

bool need_int(int argc, char** argv, int* k, int* out) {
    std::string v;
    if (!need_value(argc, argv, k, &v)) return false;
    if (!parse_int(v, out)) {
        // need_value() has already moved k to the value, so the option's name is one place back.
        fprintf(stderr, "q4client: %s needs a number, not %s\n", argv[*k - 1], v.c_str());
        return false;
    }
    return true;
}

// Reads the command line. 0 to go on, otherwise the exit status.
int parse_options(int argc, char** argv) {
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        bool ok = true;
        if (a == "-h" || a == "--help") {
            // --help REQUEST: that request alone.
            if (k + 1 < argc && argv[k + 1][0] != '-') {
                // -1 means that help was printed: main ends with status 0, while a positive value
                // is a usage error.
                if (q4client::print_request_help(stdout, argv[k + 1])) return -1;
                fprintf(stderr, "q4client: %s: no such request (q4client --help lists them)\n", argv[k + 1]);
                return EXIT_USAGE;
            }
            fputs(kUsage, stdout);
            q4client::print_protocol_help(stdout);
            return -1;
        } else if (a == "-s" || a == "--slave") {
            ok = need_value(argc, argv, &k, &opt.slave);
        } else if (a == "-u" || a == "--user") {
            ok = need_value(argc, argv, &k, &opt.user);
        } else if (a == "-p" || a == "--password") {
            ok = need_value(argc, argv, &k, &opt.password);
        } else if (a == "-P" || a == "--password-file") {
            std::string f;
            // Fills the same field as --password, so the later of the two options wins.
            ok = need_value(argc, argv, &k, &f) && read_first_line(f, &opt.password);
        } else if (a == "-a" || a == "--account") {
            ok = need_value(argc, argv, &k, &opt.account);
        } else if (a == "--comms-version") {
            ok = need_int(argc, argv, &k, &opt.comms_version);
        } else if (a == "--client-version") {
            ok = need_int(argc, argv, &k, &opt.client_version);
        } else if (a == "--zelrpc-version") {
            ok = need_int(argc, argv, &k, &opt.zelrpc_version);
        } else if (a == "--logon-args") {
            // The range test runs only after a good number; a value outside 0 to 5 ends as bad
            // usage.
            ok = need_int(argc, argv, &k, &opt.logon_args) && opt.logon_args >= 0 && opt.logon_args <= 5;
        } else if (a == "-f" || a == "--script") {
            std::string f;
            ok = need_value(argc, argv, &k, &f);
            opt.scripts.push_back(f);
        } else if (a == "-i" || a == "--interactive") {
            opt.interactive = true;
        } else if (a == "--hex") {
            opt.hex = true;
        } else if (a == "--no-codes") {
            opt.no_codes = true;
        } else if (a == "--debug") {
            ok = need_value(argc, argv, &k, &opt.debug);
            opt.have_debug = true;
        } else if (a == "--timeout") {
            ok = need_int(argc, argv, &k, &opt.timeout) && opt.timeout > 0;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            fprintf(stderr, "q4client: unknown option %s\n", a.c_str());
            ok = false;
        } else {
            // A word with a single dash that is no option lands here too, so -4 can be given as a
            // function code.
            opt.requests.push_back(a);
        }
        if (!ok) {
            fprintf(stderr, "Try 'q4client --help'.\n");
            return EXIT_USAGE;
        }
    }
    return 0;
}

// All requests in order: scripts first, then those of the command line.
bool collect(std::vector<Request>* out) {
    // Everything is read and parsed before the slave is started, so one bad line means that
    // nothing is sent at all.
    std::vector<std::pair<std::string, std::string>> lines;  // (where, text)
    for (const std::string& f : opt.scripts) {
        FILE* fp = f == "-" ? stdin : fopen(f.c_str(), "r");
        if (!fp) {
            fprintf(stderr, "q4client: cannot open %s: %s\n", f.c_str(), strerror(errno));
            return false;
        }
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        int no = 0;
        // getline reuses and grows the same buffer, which is why it is freed once after the loop.
        while ((n = getline(&line, &cap, fp)) >= 0) {
            // Counts skipped lines too, so the number in an error message is the one an editor
            // shows.
            no++;
            std::string s(line, (size_t)n);
            size_t b = s.find_first_not_of(" \t\r\n");
            if (b == std::string::npos || s[b] == '#') continue;
            lines.push_back({f + ":" + std::to_string(no), s});
        }
        free(line);
        // Standard input stays open, since --interactive and !noread read from it later.
        if (fp != stdin) fclose(fp);
    }
    for (const std::string& r : opt.requests) lines.push_back({"argument", r});
    for (auto& l : lines) {
        Request rq;
        std::string err;
        if (!parse_request(l.second, &rq, &err)) {
            fprintf(stderr, "q4client: %s: %s\n", l.first.c_str(), err.c_str());
            return false;
        }
        out->push_back(rq);
    }
    return true;
}

// Requests from standard input, each sent once its line is read, until the input ends.
int serve_stdin() {
    // What was printed so far (the log-on) reaches the driving program before it sends anything.
    fflush(stdout);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int st = EXIT_OK;
    // A failing status ends the loop before another line is taken from the driver.
    while (st == EXIT_OK && (n = getline(&line, &cap, stdin)) >= 0) {
        std::string s(line, (size_t)n);
        size_t b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos || s[b] == '#') continue;
        Request rq;
        std::string err;
        if (!parse_request(s, &rq, &err)) {
            // Goes to standard output with its own "done", because the driver waits for that line
            // after everything it sends. No request went out, so the session is intact and the
            // loop goes on.
            printf("bad request: %s\ndone\n", err.c_str());
            fflush(stdout);
            continue;
        }
        st = send_request(rq);
        // After a failure there is no "done"; the output then ends with what finish() printed.
        if (st == EXIT_OK) {
            printf("done\n");
            fflush(stdout);
        }
    }
    free(line);
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    int st = parse_options(argc, argv);
    if (st < 0) return EXIT_OK;
    if (st) return st;
    std::vector<Request> reqs;
    if (!collect(&reqs)) return EXIT_USAGE;
    // Set before the start, so that the slave inherits it.
    if (opt.have_debug) setenv("APIDEBUG", opt.debug.c_str(), 1);
    // Writing to a slave that has gone would otherwise kill this process; ignored, the signal
    // turns into a failed write that can be reported.
    signal(SIGPIPE, SIG_IGN);
    // The codec must be ready before logon() builds the first block.
    if (qzrpc_init() != 0) {
        fprintf(stderr, "q4client: the codec could not be set up\n");
        return EXIT_SLAVE;
    }

    int readpipe[2], writepipe[2];
    // readpipe carries the slave's output to us and writepipe our requests to the slave; index 0
    // is the reading end of each.
    if (create_api_pipe(readpipe) != 0 || create_api_pipe(writepipe) != 0) {
        fprintf(stderr, "q4client: no pipe: %s\n", strerror(errno));
        return EXIT_SLAVE;
    }
    std::string slave = find_slave();
    if (start_slave(slave.c_str(), readpipe, writepipe, &slave_pid) != 0) {
        fprintf(stderr, "q4client: cannot start %s: %s\n", slave.c_str(), strerror(errno));
        return EXIT_SLAVE;
    }
    // Our ends only: the slave's children must not keep them open.
    reply_fd = readpipe[0];
    req_fd = writepipe[1];

    // A failing status comes from a step that has already called finish(), so it is returned
    // without a second clean-up.
    if ((st = logon()) != EXIT_OK) return st;
    for (Request& rq : reqs)
        if ((st = send_request(rq)) != EXIT_OK) return st;
    if (opt.interactive && (st = serve_stdin()) != EXIT_OK) return st;
    // The normal end: closing the request pipe lets the slave finish, and its own exit is printed
    // last. A slave killed by a signal at this point still changes the status to 3.
    return finish(EXIT_OK);
}

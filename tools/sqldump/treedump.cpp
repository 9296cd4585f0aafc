// Text dumps of parse trees and query levels, for the parser's tools and golden tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/support/sqlsup.h"
#include "sqldump.h"


// Turns parse trees and query levels into one-line texts that can be compared as strings. DumpTree
// runs dump, which recurses through the children but hands chains of list links to dump_list, and
// that calls back for the items. All of them append to one string, and DumpTree and DumpLevels
// return a copy of it that the caller frees.
static void dump(std::string& out, const node_t* n);

// The list form prints neither an id nor a different child count, so a node having either must
// take the general branch of dump.
static int is_list_link(const node_t* n) {
    return n && n->cnt == 2 && n->typ == NK_CLAUSE && n->etyp == 43 && !n->id;
}

static void dump_number(std::string& out, const node_t* n) {
    if (n->number) {
        char buf[32];
        snprintf(buf, sizeof buf, ".n=%d", n->number);
        out += buf;
    }
}

// A list link holds the list so far as its first child: long lists are walked without recursion.
static void dump_list(std::string& out, const node_t* n) {
    // Collected from the outermost link inwards and closed in reverse. The list a, b, c is a link
    // holding (a, b) and c, and prints as "[4/43]([4/43](a, b), c)".
    std::vector<const node_t*> links;
    for (; is_list_link(n); n = n->a1) links.push_back(n);
    for (size_t i = 0; i < links.size(); i++) out += "[4/43](";
    dump(out, n);
    for (size_t i = links.size(); i-- > 0;) {
        out += ", ";
        dump(out, links[i]->a2);
        out += ')';
        dump_number(out, links[i]);
    }
}

static void dump(std::string& out, const node_t* n) {
    if (!n) {
        out += '-';
        return;
    }
    if (is_list_link(n)) {
        dump_list(out, n);
        return;
    }
    char buf[64];
    if (n->cnt == 0 || (n->typ == LF_NUMBER && !n->a1)) {
        snprintf(buf, sizeof buf, "{%d", n->typ);
        out += buf;
        if (n->id) {
            out += ':';
            for (const char* p = n->id; *p; p++) {
                // Without the unsigned cast a byte such as 0xE4 could be negative and print as
                // \xFFFFFFE4 instead of \xE4.
                unsigned char c = (unsigned char)*p;
                if (c < 32 || c >= 127 || c == '\\') {
                    snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else {
                    out += (char)c;
                }
            }
        }
        out += '}';
        // Only a number leaf without a first child can get here with a count other than 0.
        if (n->cnt) {
            snprintf(buf, sizeof buf, ".c=%d", n->cnt);
            out += buf;
        }
    } else {
        snprintf(buf, sizeof buf, "[%d/%d", n->typ, n->etyp);
        out += buf;
        if (n->id) {
            out += " \"";
            out += n->id;
            out += '"';
        }
        out += "](";
        const node_t* kids[6] = {n->a1, n->a2, n->a3, n->a4, n->a5, n->a6};
        for (int i = 0; i < n->cnt && i < 6; i++) {
            if (i) out += ", ";
            dump(out, kids[i]);
        }
        out += ')';
    }
    if (n->number) {
        snprintf(buf, sizeof buf, ".n=%d", n->number);
        out += buf;
    }
}

char* DumpTree(const node_t* n) {
    std::string s;
    dump(s, n);
    return STRDUP(s.c_str());
}

char* DumpLevels(const TGlobalList* first) {
    std::string s;
    int i = 0;
    for (const TGlobalList* l = first; l; l = l->next, i++) {
        char buf[64];
        if (i) s += ' ';
        snprintf(buf, sizeof buf, "L%d:pt%d", i, l->part_type);
        s += buf;
        if (l->parent) {
            int j = 0;
            // The parent is shown by its position in the list, found by counting from the first
            // level, so "^0" refers to L0.
            for (const TGlobalList* p = first; p && p != l->parent; p = p->next) j++;
            snprintf(buf, sizeof buf, "^%d", j);
            s += buf;
        }
        if (l->functions) s += 'f';
        s += '[';
        for (const TTeskVarId* e = l->First; e; e = e->Next) {
            if (e != l->First) s += ',';
            if (e->file) {
                s += e->file;
                s += '.';
            }
            s += e->name ? e->name : "";
        }
        s += ']';
    }
    return STRDUP(s.c_str());
}

// VQXS result-stream decoder: reads a query reply's data (through the chunked input stream) in a
// window, checks the stream header, walks items record by record, fills the name table, records
// server errors and warnings on the expression and hands every node to a result handler.
//
// A stream whose header is not the expected one is refused: the sequence then has no items and
// vqxs_next_item fails. A stream that ends inside a record ends the item and the sequence there.
#include "bridges/vqxs/internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace vqxs_rec;

// ---------------------------------------------------------------------------------------------
// Window and field readers

namespace {

int avail(const vqxs_result_unmarshaller* u) { return u->m_length < 0 ? 0 : u->m_length - u->m_offset; }
unsigned char* at(vqxs_result_unmarshaller* u) { return u->m_pStream->pBuffer + u->m_offset; }

// Reads up to STREAM_BUFFER_SIZE bytes into the window; -1 in m_length at the end of the stream.
void Unmarshaller_stream(vqxs_result_unmarshaller* u) {
    int n = MessageInputStream_readL(u, u->m_pStream->pBuffer, u->m_pStream->capacity, STREAM_BUFFER_SIZE);
    u->m_offset = 0;
    u->m_length = n > 0 ? n : -1;
}

// Makes sure count bytes lie in the window at m_offset; 0, or -1 when the stream has ended inside
// the field (the stream then counts as ended; the truncated text, when given, is reported).
// A whole window is asked for, never fewer bytes: a long string needs a byte at a time, and reading
// only those would cost a system call for each.
int Unmarshaller_ensureStream(vqxs_result_unmarshaller* u, int count, const char* truncated) {
    int rem = avail(u);
    if (rem >= count) return 0;
    if (u->m_length >= 0) {
        memmove(u->m_pStream->pBuffer, at(u), rem);
        u->m_offset = 0;
        u->m_length = rem;
        const int want = count > STREAM_BUFFER_SIZE ? count : STREAM_BUFFER_SIZE;
        if (ByteBuffer_ensureCapacity(u->m_pStream, rem + want) == 0) {
            int n = MessageInputStream_readOL(u, u->m_pStream->pBuffer, u->m_pStream->capacity, rem, want);
            if (n > 0) u->m_length = rem + n;
        }
        if (u->m_pStream->pBuffer && avail(u) >= count) return 0;
    }
    if (truncated) logError(vqxs_err::PROTOCOL, truncated);
    u->m_length = -1;
    return -1;
}

constexpr char TRUNCATED[] = "Unmarshaller_ensureStream: truncated stream.";

int Unmarshaller_readShort(vqxs_result_unmarshaller* u, int* v) {
    if (Unmarshaller_ensureStream(u, 2, TRUNCATED) != 0) return -1;
    const unsigned char* p = at(u);
    *v = (int16_t)(p[0] << 8 | p[1]);
    u->m_offset += 2;
    return 0;
}

int Unmarshaller_skipShort(vqxs_result_unmarshaller* u) {
    int v;
    return Unmarshaller_readShort(u, &v);
}

int Unmarshaller_skipInt(vqxs_result_unmarshaller* u) {
    if (Unmarshaller_ensureStream(u, 4, TRUNCATED) != 0) return -1;
    u->m_offset += 4;
    return 0;
}

void Unmarshaller_unreadShort(vqxs_result_unmarshaller* u) { u->m_offset -= 2; }

// Bytes of a stream character by its lead byte.
int char_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3; }

// A stream string into a fresh buffer (*out null when absent). 0, or -1 when truncated.
int Unmarshaller_readString(vqxs_result_unmarshaller* u, ByteBuffer** out) {
    *out = nullptr;
    int left;
    if (Unmarshaller_readShort(u, &left) != 0) return -1;
    if (left < 0) return 0;
    ByteBuffer* b = ByteBuffer_createL(left);
    if (!b) return -1;
    while (left > 0) {
        if (avail(u) == 0 && Unmarshaller_ensureStream(u, 1, TRUNCATED) != 0) break;
        const unsigned char* start = at(u);
        const unsigned char* end = start + avail(u);
        const unsigned char* p = start;
        while (left > 0 && p < end && p + char_length(*p) <= end) {
            p += char_length(*p);
            left--;
        }
        ByteBuffer_append(b, start, (int)(p - start));
        u->m_offset += (int)(p - start);
        if (left == 0 || p == end) continue;
        // A character cut by the end of the window: its remaining bytes follow in the next one.
        int n = char_length(*p);
        if (Unmarshaller_ensureStream(u, n, "Unmarshaller_readString(): insufficient bytes in multi-byte encoded character.") != 0)
            break;
        ByteBuffer_append(b, at(u), n);
        u->m_offset += n;
        left--;
    }
    if (left > 0) {
        ByteBuffer_release(b);
        return -1;
    }
    *out = b;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Records

// The fields of one record, read by kind; strings are released after the handler call.
struct fields {
    int depth, nameId, annotation, complete;
    ByteBuffer* s[4];
};

void release_fields(fields* f) {
    for (ByteBuffer*& b : f->s) {
        ByteBuffer_release(b);
        b = nullptr;
    }
}

// Reads a record's fields by a layout: 'i' skipped int, 's' skipped short, 'd' depth, 'n' name id,
// 'a' annotation, 'S' the next string.
int read_layout(vqxs_result_unmarshaller* u, const char* layout, fields* f) {
    int next = 0;
    for (const char* p = layout; *p; p++) {
        int rc = 0;
        switch (*p) {
            case 'i': rc = Unmarshaller_skipInt(u); break;
            case 's': rc = Unmarshaller_skipShort(u); break;
            case 'd': rc = Unmarshaller_readShort(u, &f->depth); break;
            case 'n': rc = Unmarshaller_readShort(u, &f->nameId); break;
            case 'a': rc = Unmarshaller_readShort(u, &f->annotation); break;
            case 'S': rc = Unmarshaller_readString(u, &f->s[next++]); break;
        }
        if (rc != 0) return -1;
    }
    return 0;
}

// Appends a line feed and the text to an expression's error or warning text.
void append_message(char** text, const ByteBuffer* code, const ByteBuffer* message, const char* nomem) {
    int clen = code ? code->size : 0, mlen = message ? message->size : 0;
    size_t old = *text ? strlen(*text) : 0;
    char* p = (char*)realloc(*text, old + 1 + (size_t)mlen + 1 + (size_t)clen + 1);
    if (!p) return logError(vqxs_err::NO_MEMORY, nomem);
    snprintf(p + old, 1 + (size_t)mlen + 1 + (size_t)clen + 1, "\n%.*s %.*s", mlen,
             mlen ? (const char*)message->pBuffer : "", clen, clen ? (const char*)code->pBuffer : "");
    *text = p;
}

int read_error(vqxs_result_unmarshaller* u, ResultHandler* h, bool warning) {
    fields f = {};
    if (read_layout(u, "SS", &f) != 0) return release_fields(&f), -1;
    vqxs_query_expression* e = u->m_pQuery;
    if (e && warning) {
        e->nWarningCode = vqxs_err::QUERY_FAILED;
        append_message(&e->pWarningMsg, f.s[0], f.s[1], "Unmarshaller_readWarning: Unable to allocate memory for VQXS warnings.");
    } else if (e) {
        e->nErrorCode = vqxs_err::QUERY_FAILED;
        append_message(&e->pErrorMsg, f.s[0], f.s[1], "Unmarshaller_readError: Unable to allocate memory for VQXS errors.");
    }
    if (h && !warning) ResultHandler_storeError(h, f.s[0], f.s[1]);
    release_fields(&f);
    return 0;
}

int read_name_entry(vqxs_result_unmarshaller* u) {
    fields f = {};
    int rc = read_layout(u, "nSS", &f);
    if (rc == 0) NameTable_add(u->m_pNameTable, f.nameId, f.s[0], f.s[1]);
    release_fields(&f);
    return rc;
}

// Binary content in pieces as the window holds it; a stream that ends first ends the record.
int read_binary(vqxs_result_unmarshaller* u, ResultHandler* h) {
    fields f = {};
    int n = 0;
    if (read_layout(u, "iSd", &f) != 0 || Unmarshaller_readShort(u, &n) != 0) return release_fields(&f), -1;
    release_fields(&f);
    while (n > 0) {
        if (avail(u) == 0) {
            if (u->m_length >= 0) Unmarshaller_stream(u);
            if (avail(u) == 0) break;
        }
        int piece = avail(u) < n ? avail(u) : n;
        if (h) ResultHandler_storeBinary(h, u->m_instanceId, at(u), piece, f.depth);
        u->m_offset += piece;
        n -= piece;
    }
    return 0;
}

// Hands a decoded node record to the handler.
void deliver(vqxs_result_unmarshaller* u, ResultHandler* h, int kind, fields* f) {
    int id = u->m_instanceId;
    switch (kind) {
        case XML_DECLARATION: ResultHandler_storeXMLDeclaration(h, f->s[0], f->s[1], f->s[2], f->s[3]); break;
        case ELEMENT:
            ResultHandler_storeElement(h, id, f->s[0], f->nameId, f->depth, f->annotation, !f->complete);
            break;
        case ATTRIBUTE:
            ResultHandler_storeAttribute(h, id, f->s[0], f->nameId, f->s[1], f->depth, f->annotation, f->complete);
            break;
        case TEXT: ResultHandler_storeText(h, id, f->s[0], f->depth, f->complete); break;
        case CDATA: ResultHandler_storeCData(h, id, f->s[0], f->depth, f->complete); break;
        case COMMENT: ResultHandler_storeComment(h, id, f->s[0], f->depth, f->complete); break;
        case WHITESPACE: ResultHandler_storeWhiteSpace(h, id, f->s[0], f->depth, f->complete); break;
        case PROCESSING_INSTRUCTION:
            ResultHandler_storePI(h, id, f->s[0], f->s[2], f->depth, f->s[1], f->complete);
            break;
        case DOCUMENT: ResultHandler_storeDocument(h); break;
        case DOCUMENT_TYPE:
            if (f->complete) ResultHandler_storeDocTypeDeclaration(h, f->s[0], f->s[1], f->s[2], 1);
            break;
        case NAMESPACE_ATTRIBUTE:
            ResultHandler_storeNamespace(h, id, f->s[0], f->s[1], f->depth, f->complete);
            break;
        case ATOMIC_VALUE: ResultHandler_storeTypedValue(h, id, f->annotation, f->s[0]); break;
    }
}

// Field layouts of the decoded node kinds; null for kinds that are not decoded.
const char* node_layout(int kind) {
    switch (kind) {
        case XML_DECLARATION: return "iSSSS";
        case ELEMENT: return "idnaS";
        case ATTRIBUTE: return "idnaSSs";
        case TEXT: case CDATA: case COMMENT: case WHITESPACE: return "idS";
        case PROCESSING_INSTRUCTION: return "idSSS";
        case DOCUMENT: return "S";
        case DOCUMENT_TYPE: return "iSSSs";
        case NAMESPACE_ATTRIBUTE: return "iSSds";
        case ATOMIC_VALUE: return "aS";
    }
    return nullptr;
}

// Reads one record after its flag word; h null skips it (names, errors and warnings are still
// kept). 0 when read, 1 for a kind that is not decoded, -1 when the stream ended inside it.
int read_record(vqxs_result_unmarshaller* u, ResultHandler* h, int flag) {
    int kind = flag & KIND_MASK;
    if (kind == ERROR_RECORD || kind == WARNING_RECORD) return read_error(u, h, kind == WARNING_RECORD);
    if (kind == NAME_ENTRY) return read_name_entry(u);
    if (kind == ITEM_START) return 0;
    bool continued = (flag & CONTINUED) != 0;
    if (kind == ELEMENT || !u->m_isStreamed) u->m_instanceId++;
    u->m_isStreamed = kind != ELEMENT && continued;
    if (kind == BINARY) return u->m_baseTypePending = 0, read_binary(u, h);
    const char* layout = node_layout(kind);
    if (!layout) return u->m_baseTypePending = 0, 1;
    fields f = {};
    f.complete = !continued;
    int rc = read_layout(u, layout, &f);
    if (u->m_baseTypePending) u->m_itemBaseType = f.annotation;
    u->m_baseTypePending = 0;
    if (rc == 0 && h) deliver(u, h, kind, &f);
    release_fields(&f);
    return rc;
}

// Skips what the last item left up to and including the next item marker.
void Unmarshaller_skipAll(vqxs_result_unmarshaller* u) {
    for (;;) {
        if (avail(u) == 0) {
            if (u->m_length < 0) return;
            Unmarshaller_stream(u);
            if (avail(u) == 0) return;
        }
        int flag;
        if (Unmarshaller_readShort(u, &flag) != 0 || (flag & KIND_MASK) == ITEM_MARKER) return;
        int rc = read_record(u, nullptr, flag);
        if (rc < 0) return;
        if (rc > 0) return logError(vqxs_err::BAD_SEQUENCE, "Unmarshaller skipNext: Unsupported operation exception.");
    }
}

// A warning or error where an item starts is consumed and recorded, and so is 0x7FFE.
void Unmarshaller_checkNextResultForExceptionOrWarning(vqxs_result_unmarshaller* u) {
    int flag;
    if (Unmarshaller_readShort(u, &flag) != 0) return;
    int kind = flag & KIND_MASK;
    if (kind == ERROR_RECORD || kind == WARNING_RECORD)
        read_error(u, nullptr, kind == WARNING_RECORD);
    else if (kind != ITEM_START)
        Unmarshaller_unreadShort(u);
}

// The stream header: the protocol name and version, then the encoding. A bad header refuses the
// whole stream: decoding what follows would only misread it.
void Unmarshaller_validateHeader(vqxs_result_unmarshaller* u) {
    u->m_isValidated = 1;
    const char* bad = nullptr;
    // A reply that failed before its data keeps its own report.
    if (Unmarshaller_ensureStream(u, HEADER_SIZE, nullptr) != 0)
        bad = u->pMIS->m_failed ? VQXS_API_ERROR_MSG : "Unmarshaller ValidateHeader, read header failed: truncated stream";
    else if (memcmp(at(u), PROTOCOL_HEADER, strlen(PROTOCOL_HEADER)) != 0)
        bad = "Unmarshaller ValidateHeader, read header failed: truncated header";
    else if (memcmp(at(u) + strlen(PROTOCOL_HEADER), HEADER_VERSION, sizeof HEADER_VERSION) != 0)
        bad = "Unmarshaller ValidateHeader, protocol error: invalid version";
    if (bad) {
        if (bad != VQXS_API_ERROR_MSG) logError(vqxs_err::PROTOCOL, bad);
        u->m_isRefused = 1;
        u->m_length = -1;
        return;
    }
    u->m_offset += HEADER_SIZE;
    ByteBuffer* enc = nullptr;
    if (Unmarshaller_readString(u, &enc) != 0) {
        u->m_isRefused = 1;
        return;
    }
    ByteBuffer_release(u->m_pEncoding);
    u->m_pEncoding = enc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoder

vqxs_result_unmarshaller* Unmarshaller_create(vqxs_query_expression* e, vqxs_connection* c) {
    vqxs_result_unmarshaller* u = (vqxs_result_unmarshaller*)calloc(1, sizeof(vqxs_result_unmarshaller));
    if (!u) return logError(vqxs_err::NO_MEMORY, "Unable to malloc VQXS_RESULT_UNMARSHALLER."), nullptr;
    u->m_itemNodeKind = ITEM_NONE;
    u->m_pQuery = e;
    const char* failed = nullptr;
    if (!(u->m_pStream = ByteBuffer_createL(STREAM_BUFFER_SIZE)))
        failed = "Unable to allocate unmarshaller stream buffer.";
    else if (!(u->m_pItemNodeName = ByteBuffer_create()))
        failed = "Unable to allocate unmarshaller nodename buffer.";
    else if (!(u->m_pNameTable = NameTable_create()))
        failed = "Unable to allocate unmarshaller name table.";
    else if (!(u->pMIS = MessageInputStream_create(c)))
        failed = "MessageInputStream_create: Unable to allocate MESSAGE_INPUT_STREAM.";
    if (failed) {
        Unmarshaller_release(u);
        logError(vqxs_err::NO_MEMORY, failed);
        return nullptr;
    }
    return u;
}

void Unmarshaller_release(vqxs_result_unmarshaller* u) {
    if (!u) return;
    ByteBuffer_release(u->m_pStream);
    ByteBuffer_release(u->m_pEncoding);
    ByteBuffer_release(u->m_pItemNodeName);
    free(u->m_statementId);
    NameTable_drop(u->m_pNameTable);
    List_deleteList(u->m_pResultMetaData);
    MessageInputStream_release(u->pMIS);
    free(u);
}

int Unmarshaller_next(vqxs_result_unmarshaller* u) {
    u->m_itemNodeKind = ITEM_NOT_STARTED;
    u->m_itemBaseType = 0;
    ByteBuffer_clear(u->m_pItemNodeName);
    if (!u->m_isValidated) Unmarshaller_validateHeader(u);
    if (u->m_isRefused) return 0;
    Unmarshaller_skipAll(u);
    if (avail(u) == 0 && u->m_length >= 0) Unmarshaller_stream(u);
    if (avail(u) == 0) {
        u->m_length = -1;
        return 0;
    }
    u->m_isDone = 0;
    u->m_isStreamed = 0;
    Unmarshaller_checkNextResultForExceptionOrWarning(u);
    return 1;
}

int Unmarshaller_processNext(vqxs_result_unmarshaller* u, ResultHandler* h) {
    ResultHandler_setNameTable(h, u->m_pNameTable);
    if (u->m_isDone) return 0;
    if (avail(u) == 0 && u->m_length >= 0) Unmarshaller_stream(u);
    int flag = 0;
    if (avail(u) == 0 || Unmarshaller_readShort(u, &flag) != 0) {
        ResultHandler_setComplete(h);
        u->m_isDone = 1;
        return 0;
    }
    int kind = flag & KIND_MASK;
    if (kind == ITEM_MARKER) {
        ResultHandler_setComplete(h);
        Unmarshaller_unreadShort(u);
        u->m_isDone = 1;
        return 0;
    }
    if (u->m_itemNodeKind == ITEM_NOT_STARTED && kind <= LAST_NODE_KIND) {
        u->m_itemNodeKind = kind;
        u->m_baseTypePending = 1;
    }
    if (read_record(u, h, flag) < 0) {
        ResultHandler_setComplete(h);
        u->m_isDone = 1;
        return 0;
    }
    return 1;
}

void Unmarshaller_processAll(vqxs_result_unmarshaller* u, ResultHandler* h) {
    while (Unmarshaller_processNext(u, h)) {
    }
}

int Unmarshaller_getItemBaseType(const vqxs_result_unmarshaller* u) {
    if (u->m_itemNodeKind == ITEM_NONE || u->m_itemNodeKind == ITEM_NOT_STARTED) return u->m_itemNodeKind;
    return u->m_itemBaseType;
}

void Unmarshaller_setBaseInstanceId(vqxs_result_unmarshaller* u, int id) { u->m_instanceId = id - 1; }

int sreadInt(vqxs_result_unmarshaller* u, int* v) {
    int high, low;
    if (Unmarshaller_readShort(u, &high) != 0 || Unmarshaller_readShort(u, &low) != 0) return -1;
    *v = (int)((uint32_t)high << 16 | ((uint32_t)low & 0xFFFF));
    return 0;
}

// The terminator always fits: a text as long as the destination or longer is cut one byte short.
int Unmarshaller_copy(char* dest, int capacity, const ByteBuffer* src) {
    if (!dest || capacity < 1) return -1;
    int n = src ? src->size : 0;
    if (n > capacity - 1) n = capacity - 1;
    if (n > 0) memcpy(dest, src->pBuffer, n);
    dest[n] = 0;
    return n;
}

int Unmarshaller_setNodeName(vqxs_result_unmarshaller* u, int nameId) {
    const char* local = NameTable_getLocalName(u->m_pNameTable, nameId);
    return ByteBuffer_assign(u->m_pItemNodeName, local, local ? (int)strlen(local) : 0);
}

int Unmarshaller_setNodeNameC(vqxs_result_unmarshaller* u, const ByteBuffer* name) {
    return ByteBuffer_assign(u->m_pItemNodeName, name ? name->pBuffer : nullptr, name ? name->size : 0);
}

const ByteBuffer* Unmarshaller_getNodeName(const vqxs_result_unmarshaller* u) { return u->m_pItemNodeName; }

// ---------------------------------------------------------------------------------------------
// Looking at an item's start without consuming it. Positions are relative to the read position,
// which does not move: the window keeps every byte from it on while more are read behind.

namespace {

int peek_short(vqxs_result_unmarshaller* u, int rel, int* v, const char* truncated) {
    if (Unmarshaller_ensureStream(u, rel + 2, truncated) != 0) return -1;
    const unsigned char* p = at(u) + rel;
    *v = (int16_t)(p[0] << 8 | p[1]);
    return 0;
}

// A stream string at *rel, moved past; its bytes go to out when given (an absent string leaves
// out empty). 0, or -1 when the stream ends inside it.
int peek_string(vqxs_result_unmarshaller* u, int* rel, ByteBuffer* out) {
    int left;
    if (peek_short(u, *rel, &left, TRUNCATED) != 0) return -1;
    *rel += 2;
    if (out) ByteBuffer_clear(out);
    for (; left > 0; left--) {
        if (Unmarshaller_ensureStream(u, *rel + 1, TRUNCATED) != 0) return -1;
        int n = char_length(at(u)[*rel]);
        if (Unmarshaller_ensureStream(u, *rel + n, TRUNCATED) != 0) return -1;
        if (out && ByteBuffer_append(out, at(u) + *rel, n) != 0) return -1;
        *rel += n;
    }
    return 0;
}

// A name-table entry at *rel (after its flag word), added to the table and moved past.
int peek_name_entry(vqxs_result_unmarshaller* u, int* rel) {
    int id;
    if (peek_short(u, *rel, &id, TRUNCATED) != 0) return -1;
    *rel += 2;
    ByteBuffer* ns = ByteBuffer_create();
    ByteBuffer* local = ByteBuffer_create();
    int rc = ns && local && peek_string(u, rel, ns) == 0 && peek_string(u, rel, local) == 0 ? 0 : -1;
    if (rc == 0) rc = NameTable_add(u->m_pNameTable, id, ns, local);
    ByteBuffer_release(ns);
    ByteBuffer_release(local);
    return rc;
}

// Bytes of the fixed fields that open a node of the kind (after its flag word); -1 for a kind
// that is not decoded.
int item_type_fields(int kind) {
    switch (kind) {
        case ELEMENT: case ATTRIBUTE: return 10;          // int, depth, name id, annotation
        case PROCESSING_INSTRUCTION: return 8;           // int, depth, the target's count
        case TEXT: case CDATA: case COMMENT: case WHITESPACE: return 6;
        case XML_DECLARATION: case DOCUMENT_TYPE: case NAMESPACE_ATTRIBUTE: case BINARY: return 4;
        case ATOMIC_VALUE: case DOCUMENT: return 2;
    }
    return -1;
}

}  // namespace

int Unmarshaller_ensureStreamForItemType(vqxs_result_unmarshaller* u, int kind, int rel) {
    int n = item_type_fields(kind);
    if (n < 0) {
        printf("IDEFAULT   = %d\nIm_offset  = %d\nIsavOffset = %d\nILength    = %d\n", kind, u->m_offset,
               u->m_offset + rel, u->m_length);
        return 0;
    }
    return Unmarshaller_ensureStream(u, rel + n, "ensureStreamForItemType(): Error reading packet id");
}

int Unmarshaller_readItemType(vqxs_result_unmarshaller* u, int kind, int rel) {
    if (Unmarshaller_ensureStreamForItemType(u, kind, rel) != 0) return -1;
    u->m_itemNodeKind = kind;
    u->m_itemBaseType = 0;
    ByteBuffer_clear(u->m_pItemNodeName);
    int id = 0;
    switch (kind) {
        case ELEMENT: case ATTRIBUTE:
            peek_short(u, rel + 8, &u->m_itemBaseType, nullptr);
            peek_short(u, rel + 6, &id, nullptr);
            return Unmarshaller_setNodeName(u, id);
        case ATOMIC_VALUE: return peek_short(u, rel, &u->m_itemBaseType, nullptr);
        case PROCESSING_INSTRUCTION: rel += 6; return peek_string(u, &rel, u->m_pItemNodeName);
    }
    return 0;
}

int Unmarshaller_getItemKind(vqxs_result_unmarshaller* u) {
    if (u->m_itemNodeKind != ITEM_NOT_STARTED || u->m_isDone || u->m_length < 0) return u->m_itemNodeKind;
    for (int rel = 0;;) {
        int flag;
        // The item or the stream may end before any node: the item then has no kind.
        if (u->m_length < 0 || peek_short(u, rel, &flag, nullptr) != 0) return u->m_itemNodeKind;
        int kind = flag & KIND_MASK;
        rel += 2;
        if (kind == NAME_ENTRY) {
            if (peek_name_entry(u, &rel) != 0) return u->m_itemNodeKind;
            continue;
        }
        if (kind <= LAST_NODE_KIND) Unmarshaller_readItemType(u, kind, rel);
        return u->m_itemNodeKind;
    }
}

int Unmarshaller_readMetaDataAndSetStatementId(vqxs_result_unmarshaller* u) {
    if (MessageInputStream_updateMetaData(u) != 0) return -1;
    free(u->m_statementId);
    u->m_statementId = nullptr;
    u->m_offset = 0;
    u->m_isDone = 1;
    u->m_isStreamed = 0;
    u->m_itemNodeKind = ITEM_NONE;
    ByteBuffer_clear(u->m_pItemNodeName);
    if (u->m_pResultMetaData->size == 0) {
        u->m_length = -1;
        return 0;
    }
    for (list_element* el = u->m_pResultMetaData->pHead; el; el = el->pNext) {
        const metadata_entry* m = (const metadata_entry*)el->pData;
        if (m->key && m->value && strcmp(m->key, "statement-id") == 0 && !(u->m_statementId = vqxs_strdup(m->value)))
            return -1;
    }
    // The new result's data opens with its own stream header.
    u->m_length = 0;
    u->m_isValidated = 0;
    u->m_isRefused = 0;
    return 1;
}

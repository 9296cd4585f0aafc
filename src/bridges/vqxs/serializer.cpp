// VQXS XML serializer: turns the node events of one result item into XML text (start and end
// tags, attributes, namespace declarations, text, CDATA, comments, processing instructions,
// declarations, atomic values, binary content) in the serializer's output buffer.
//
// Output is well-formed UTF-8: markup characters are escaped where the context needs it
// (attribute values and namespace URIs alike), characters beyond the BMP, which the stream sends as
// two three-byte surrogate halves, are written as one four-byte UTF-8 sequence (a lone half
// becomes U+FFFD), "?>" inside PI data is broken as "? >", and an element or attribute whose name
// id is not in the name table, or a DOCTYPE that cannot be written safely, is refused (1003) and
// left out instead of being written half.
#include "bridges/vqxs/internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Openers and closers go out through out(), which neither escapes them nor counts them in m_match,
// so only character data passes through emit_ascii.
constexpr char DOCTYPE_OPENER[] = "<!DOCTYPE";
constexpr char COMMENT_OPENER[] = "<!--";
constexpr char COMMENT_CLOSER[] = "-->";
constexpr char CDATA_OPENER[] = "<![CDATA[";
constexpr char CDATA_CLOSER[] = "]]>";
constexpr char PI_OPENER[] = "<?";
constexpr char PI_CLOSER[] = "?>";
constexpr char XML_OPENER[] = "<?xml";
constexpr char XMLNS[] = "xmlns";
constexpr char LT[] = "&lt;";
constexpr char AMP[] = "&amp;";
constexpr char QUOTE[] = "&quot;";
constexpr char GT[] = "&gt;";
constexpr char PI_TERM_BROKEN[] = " >";  // "?>" in PI data is written "? >"
constexpr char HEX_CHARREF[] = "&#x";
constexpr char DEFAULT_VERSION[] = "1.0";
constexpr char UTF8_NAME[] = "UTF-8";
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr unsigned char REPLACEMENT_CHARACTER[] = {0xEF, 0xBF, 0xBD};
// The lowest lead byte of a two-, three- and four-byte UTF-8 sequence; seq_length compares against
// them in rising order.
constexpr int DOUBLE_BYTE_LOWER = 0xC0;
constexpr int TRIPLE_BYTE_LOWER = 0xE0;
constexpr int QUADRUPLE_BYTE_LOWER = 0xF0;
constexpr int SURROGATE_HIGH_BASE = 0xD800;
constexpr int SURROGATE_HIGH_BASE_UPPER_BOUND = 0xDBFF;
constexpr int SURROGATE_LOW_BASE = 0xDC00;
constexpr int SURROGATE_LOW_UPPER_BOUND = 0xDFFF;
constexpr int SUPPLEMENTARY_BASE = 0x10000;
// The two values m_largestCharacter can take: up to this limit a character is written directly,
// above it emit_code_point writes a hexadecimal reference.
constexpr int LARGEST_UNICODE = 0x10FFFF;
constexpr int LARGEST_LATIN1 = 0xFF;

// How the bytes of a context are escaped.
enum Mode { RAW, TEXT, ATTRIBUTE_VALUE, CDATA_SECTION, COMMENT_TEXT, PI_DATA };

// Appends markup as it stands, so the text must be zero-terminated and already fit its context;
// character data goes through write_chars instead.
void out(SerializationHandler* s, const char* text) { ByteBuffer_append(s->m_current, text, (int)strlen(text)); }
void outb(SerializationHandler* s, const void* p, int n) { ByteBuffer_append(s->m_current, p, n); }
// A null buffer and an empty one both count as absent, so callers need not tell them apart.
bool present(const ByteBuffer* b) { return b && b->size > 0; }

// One ASCII byte of a context, with its escapes; m_match counts the run of ']' (text, CDATA),
// '-' (comment) or '?' (PI) before it.
void emit_ascii(SerializationHandler* s, unsigned char c, Mode mode) {
    const char* esc = nullptr;
    // The character whose run makes a following '>' dangerous in this mode; one '?' is enough in
    // PI data, while the other closers need two characters before the '>'.
    char run = mode == COMMENT_TEXT ? '-' : mode == PI_DATA ? '?' : ']';
    int needed = mode == PI_DATA ? 1 : 2;
    switch (mode) {
        case TEXT:
            if (c == '<') esc = LT;
            if (c == '&') esc = AMP;
            [[fallthrough]];
        case CDATA_SECTION:
        case COMMENT_TEXT:
            // The run lives in the handler, not in a local, so a closer split between pieces is
            // still seen: "]]" at the end of one piece and ">" at the start of the next give
            // "]]&gt;". A '>' without such a run stays as it is.
            if (c == '>' && s->m_match >= needed) esc = GT;
            break;
        case PI_DATA:
            if (c == '>' && s->m_match >= needed) esc = PI_TERM_BROKEN;
            break;
        case ATTRIBUTE_VALUE:
            if (c == '<') esc = LT;
            if (c == '&') esc = AMP;
            if (c == '"') esc = QUOTE;
            break;
        case RAW: break;
    }
    // Updated only after the test above, because '>' must be judged by the run before it and then
    // ends that run. The count stops at 2, which is as much as a test needs, so "]]]>" is escaped
    // just like "]]>".
    s->m_match = c == (unsigned char)run ? (s->m_match < 2 ? s->m_match + 1 : 2) : 0;
    if (esc)
        out(s, esc);
    else
        outb(s, &c, 1);
}

void emit_code_point(SerializationHandler* s, int cp) {
    unsigned char b[4];
    int n;
    // Above the limit the character becomes a reference. The digits are produced from the lowest
    // upwards, so the buffer is filled from its end: with a limit of 0xFF, 0x20AC gives
    // "&#x20AC;". Six digits, the semicolon and the terminator need 8 of the 16 bytes.
    if (cp > s->m_largestCharacter) {
        char ref[16];
        int i = sizeof ref - 1;
        ref[i] = 0;
        ref[--i] = ';';
        do ref[--i] = HEX_DIGITS[cp & 0xF];
        while ((cp >>= 4) != 0);
        out(s, HEX_CHARREF);
        out(s, ref + i);
        return;
    }
    if (cp < 0x80) {
        b[0] = (unsigned char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (unsigned char)(0xC0 | cp >> 6);
        b[1] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < SUPPLEMENTARY_BASE) {
        b[0] = (unsigned char)(0xE0 | cp >> 12);
        b[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
        b[2] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        // A joined surrogate pair ends up here when it is within the limit. For 0x1F600 the shifts
        // by 18, 12, 6 and 0 leave 0, 0x1F, 0x18 and 0, which gives the bytes F0 9F 98 80.
        b[0] = (unsigned char)(0xF0 | cp >> 18);
        b[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
        b[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
        b[3] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    outb(s, b, n);
}

// The length is taken from the lead byte alone. A continuation byte (0x80 to 0xBF) in lead
// position gives 1, so the caller's loop still moves forward.
int seq_length(unsigned char lead) {
    return lead < DOUBLE_BYTE_LOWER ? 1 : lead < TRIPLE_BYTE_LOWER ? 2 : lead < QUADRUPLE_BYTE_LOWER ? 3 : 4;
}

// Joins 4, 6 and 6 payload bits. The surrogate halves are decoded this way too: ED A0 BD gives
// 0xD83D and ED B8 80 gives 0xDE00. The caller must have checked that three bytes are there.
int decode3(const unsigned char* p) { return (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F); }
bool is_high(int cp) { return cp >= SURROGATE_HIGH_BASE && cp <= SURROGATE_HIGH_BASE_UPPER_BOUND; }
bool is_low(int cp) { return cp >= SURROGATE_LOW_BASE && cp <= SURROGATE_LOW_UPPER_BOUND; }

// Writes the bytes of one multi-byte character starting at p (n bytes available); answers the bytes
// used, or 0 when the character (or a surrogate pair) is cut at the end and more may follow.
int emit_multibyte(SerializationHandler* s, const unsigned char* p, int n, bool complete) {
    int len = seq_length(p[0]);
    // With more pieces to come, 0 leaves the bytes to write_chars, which keeps them. In the last
    // piece nothing can complete them, so a single U+FFFD stands for the whole remainder and all n
    // bytes count as used.
    if (len > n) {
        if (!complete) return 0;
        outb(s, REPLACEMENT_CHARACTER, sizeof REPLACEMENT_CHARACTER);
        return n;
    }
    // A multi-byte character breaks a run of ']', '-' or '?', just as another ASCII character does
    // in emit_ascii.
    s->m_match = 0;
    if (len == 3) {
        int cp = decode3(p);
        if (is_high(cp)) {
            // A high half can only be judged together with the three bytes after it, so it waits
            // even though it is itself whole. In the last piece it is judged with what is there.
            if (n < 6 && !complete) return 0;
            // When there is no three-byte sequence to decode, 0 is used; it is outside the low
            // range, so the high half is then treated as a lone one.
            int low = n >= 6 && seq_length(p[3]) == 3 ? decode3(p + 3) : 0;
            if (is_low(low)) {
                // Each half carries ten bits above its base. For 0xD83D and 0xDE00 that is 0x10000
                // + (0x3D << 10) + 0x200 = 0x1F600, and six input bytes become one character.
                emit_code_point(s, SUPPLEMENTARY_BASE + ((cp - SURROGATE_HIGH_BASE) << 10) + (low - SURROGATE_LOW_BASE));
                return 6;
            }
            outb(s, REPLACEMENT_CHARACTER, sizeof REPLACEMENT_CHARACTER);
            // Only the high half is used up; the bytes after it are looked at again as a character
            // of their own, so a valid character behind a lone half is not lost.
            return 3;
        }
        // A low half met here has no high half before it, since a matching pair is used up as six
        // bytes above.
        if (is_low(cp)) {
            outb(s, REPLACEMENT_CHARACTER, sizeof REPLACEMENT_CHARACTER);
            return 3;
        }
        if (cp > s->m_largestCharacter) {
            emit_code_point(s, cp);
            return 3;
        }
    }
    outb(s, p, len);
    return len;
}

// Writes a piece of character data in a context. A character cut at the end of a piece that more
// pieces follow waits in m_charRefBuffer for the next piece.
void write_chars(SerializationHandler* s, const unsigned char* p, int n, Mode mode, bool complete) {
    ByteBuffer* joined = nullptr;
    // Bytes kept from the previous piece are put in front of this one, so the character is decoded
    // as if it had never been cut: E2 82 followed by a piece starting with AC is read as E2 82 AC.
    if (s->m_charRefBuffer->size > 0) {
        joined = ByteBuffer_create();
        if (!joined) return;
        ByteBuffer_append(joined, s->m_charRefBuffer->pBuffer, s->m_charRefBuffer->size);
        ByteBuffer_append(joined, p, n);
        // Emptied before the loop, because a character that is still cut at the end of the joined
        // bytes is put back into this same buffer.
        ByteBuffer_clear(s->m_charRefBuffer);
        p = joined->pBuffer;
        n = joined->size;
    }
    int i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            emit_ascii(s, p[i++], mode);
            continue;
        }
        int used = emit_multibyte(s, p + i, n - i, complete);
        // This happens only while more pieces follow; with complete set, emit_multibyte uses at
        // least one byte, so the loop reaches the end and nothing is kept.
        if (used == 0) break;
        i += used;
    }
    // At most five bytes wait here: a whole high half and two bytes of the sequence after it. The
    // copy must be made before joined is released, as p may point into it.
    if (i < n) ByteBuffer_append(s->m_charRefBuffer, p + i, n - i);
    ByteBuffer_release(joined);
}

void write_buf(SerializationHandler* s, const ByteBuffer* b, Mode mode, bool complete) {
    if (b && b->size > 0)
        write_chars(s, b->pBuffer, b->size, mode, complete);
    else if (complete && s->m_charRefBuffer->size > 0)
        write_chars(s, (const unsigned char*)"", 0, mode, true);
}

void write_text(SerializationHandler* s, const char* text, Mode mode) {
    write_chars(s, (const unsigned char*)text, (int)strlen(text), mode, true);
}

// Writes a declaration of the handler's own when an encoding was set explicitly and the item has
// none yet. The flag is shared with storeXMLDeclaration, so whichever comes first keeps this
// function from writing a second one; resetItem clears it for the next item.
void SerializationHandler_checkXMLDecl(SerializationHandler* s) {
    if (!s->m_wasEncodingExplicit || s->m_isXMLDeclWritten || !present(s->m_encoding)) return;
    s->m_isXMLDeclWritten = 1;
    out(s, XML_OPENER);
    out(s, " version=\"");
    out(s, DEFAULT_VERSION);
    out(s, "\" encoding=\"");
    write_buf(s, s->m_encoding, ATTRIBUTE_VALUE, true);
    out(s, "\"?>");
}

void push_element(SerializationHandler* s, const char* local, const ByteBuffer* prefix) {
    // The stack grows to 16 entries and then doubles. The result of realloc is held in p first, so
    // that on failure m_elements still points to the old array and its entries can still be closed
    // and freed.
    if (s->m_elementCount == s->m_elementCapacity) {
        int cap = s->m_elementCapacity ? s->m_elementCapacity * 2 : 16;
        open_element* p = (open_element*)realloc(s->m_elements, sizeof(open_element) * cap);
        if (!p) return logError(vqxs_err::NO_MEMORY, "SerializationHandler: unable to allocate the element stack.");
        s->m_elements = p;
        s->m_elementCapacity = cap;
    }
    open_element& e = s->m_elements[s->m_elementCount++];
    // The local name is borrowed, so it must stay valid until the end tag is written, while the
    // prefix is copied, because the event's buffer may change before then. A null local marks an
    // element that gets no end tag: an empty one or a refused one.
    e.local = local;
    e.prefix = local && present(prefix) ? vqxs_strndup((const char*)prefix->pBuffer, prefix->size) : nullptr;
}

// Closes a pending start tag and the open elements at the event's depth or deeper; the start
// tag the caller is about to write becomes the pending one.
void SerializationHandler_closeElements(SerializationHandler* s, int depth, int openTag, bool wellFormed) {
    // The order matters: the declaration must come before any markup of the item, then the pending
    // start tag is ended, and only then may end tags follow. Attributes and namespaces do not call
    // this function, which is what lets them land inside the pending tag.
    if (depth == 0 && wellFormed) SerializationHandler_checkXMLDecl(s);
    if (s->m_needGT) out(s, s->m_needGT == OPEN_TAG_EMPTY ? "/>" : ">");
    s->m_needGT = openTag;
    // Cleared for the new event, so a caller that refuses its own element has to set the flag
    // after this call.
    s->m_tagRefused = 0;
    // Each entry popped lowers m_depth by one, so the two move together. With elements open at
    // depths 1, 2 and 3, an event at depth 2 closes the ones at 3 and 2 and leaves m_depth at 1,
    // so the event becomes a child of the first.
    while (s->m_elementCount > 0 && s->m_depth >= depth) {
        open_element& e = s->m_elements[--s->m_elementCount];
        if (e.local) {
            out(s, "</");
            if (e.prefix) {
                write_text(s, e.prefix, RAW);
                out(s, ":");
            }
            write_text(s, e.local, RAW);
            out(s, ">");
        }
        // The entry owns its prefix copy; entries that are never closed by an event are freed in
        // resetItem instead.
        free(e.prefix);
        s->m_depth--;
    }
}

// The local name of a name id; null (1003 recorded) for an id the name table does not hold.
const char* lookup_name(SerializationHandler* s, int nameId, const char* who) {
    // Tested apart from the table lookup so that the log tells a negative id from one the table
    // lacks. Callers only need to test for null, as the error is recorded here.
    if (nameId < 0) {
        logErrorF(vqxs_err::PROTOCOL, "%s: name is negative.", who);
        return nullptr;
    }
    const char* local = NameTable_getLocalName(s->m_names, nameId);
    if (!local) logErrorF(vqxs_err::PROTOCOL, "%s: unknown name id [%d].", who, nameId);
    return local;
}

void write_qname(SerializationHandler* s, const ByteBuffer* prefix, const char* local) {
    if (present(prefix)) {
        write_buf(s, prefix, RAW, true);
        out(s, ":");
    }
    write_text(s, local, RAW);
}

// A DOCTYPE is written only when its parts cannot end it early or open other markup: a name
// without blanks or markup characters, an external id without brackets or angle brackets, and
// declarations whose ']' and quotes are balanced inside literals.
bool safe_doctype_part(const ByteBuffer* b, const char* forbidden) {
    // A null part passes, so an external id that was not sent is no reason to refuse; the caller
    // tests separately that the name is present.
    for (int i = 0; b && i < b->size; i++)
        if (strchr(forbidden, b->pBuffer[i]) && b->pBuffer[i]) return false;
    return true;
}

// Tracks which quote opened the current literal, so the other quote character and ']' are plain
// content inside it: "a']" in double quotes passes, while a bare ']' or a literal left open is
// refused.
bool safe_declarations(const ByteBuffer* b) {
    char quote = 0;
    for (int i = 0; b && i < b->size; i++) {
        char c = (char)b->pBuffer[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ']') {
            return false;
        }
    }
    return quote == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

SerializationHandler* SerializationHandler_create() {
    // The zeroed memory matters: release and reset can then run on a handler that is only partly
    // built, and the state starts with no open elements, no pending tag and no decoder.
    SerializationHandler* s = (SerializationHandler*)calloc(1, sizeof(SerializationHandler));
    if (!s) return logError(vqxs_err::NO_MEMORY, "SerializationHandler_create: unable to allocate memory for serialization handler"), nullptr;
    s->m_encoder = (utf_encoder*)calloc(1, sizeof(utf_encoder));
    const char* failed = nullptr;
    if (!s->m_encoder)
        failed = "SerializationHandler_create: unable to allocate memory for serialization handler";
    else if (!(s->m_encoding = ByteBuffer_create()))
        failed = "SerializationHandler_create unable to allocate memory for encoding.";
    else if (!(s->m_current = ByteBuffer_create()))
        failed = "SerializationHandler_create unable to allocate memory for current buffer.";
    else if (!(s->m_charRefBuffer = ByteBuffer_create()) || !(s->m_buffer = ByteBuffer_create()))
        failed = "SerializationHandler_create unable to allocate memory for buffer.";
    // Failures are gathered in one place, so each allocation above needs no clean-up of its own
    // and the chain stops at the first that fails.
    if (failed) {
        SerializationHandler_release(s);
        logError(vqxs_err::NO_MEMORY, failed);
        return nullptr;
    }
    strcpy(s->m_encoder->m_encoding, UTF8_NAME);
    s->m_largestCharacter = LARGEST_UNICODE;
    return s;
}

// Frees what the handler owns. The reset has to come first, since it frees the prefixes held in
// m_elements. The name table and the decoder are borrowed and left alone; the decoder is released
// by SerializationHandler_close, and there only in all-items mode.
void SerializationHandler_release(SerializationHandler* s) {
    if (!s) return;
    SerializationHandler_reset(s);
    free(s->m_elements);
    free(s->m_encoder);
    ByteBuffer_release(s->m_encoding);
    ByteBuffer_release(s->m_current);
    ByteBuffer_release(s->m_charRefBuffer);
    ByteBuffer_release(s->m_buffer);
    free(s);
}

// Starts the handler afresh for another decoder, dropping bytes not yet read as well. The
// encoding, its explicit flag and the name table survive.
void SerializationHandler_reset(SerializationHandler* s) {
    SerializationHandler_resetItem(s);
    if (s->m_buffer) ByteBuffer_clear(s->m_buffer);
    s->m_bufferOffset = 0;
    s->m_isDone = 0;
}

// Clears what belongs to one item but leaves m_buffer and its offset, since the reader may still
// have bytes of earlier items to fetch. Text in m_current is lost here, so process_record moves it
// out before calling this.
void SerializationHandler_resetItem(SerializationHandler* s) {
    // The null tests are for release after a failed create, when some buffers do not exist yet.
    if (s->m_current) ByteBuffer_clear(s->m_current);
    if (s->m_charRefBuffer) ByteBuffer_clear(s->m_charRefBuffer);
    while (s->m_elementCount > 0) free(s->m_elements[--s->m_elementCount].prefix);
    s->m_depth = 0;
    s->m_needGT = NO_OPEN_TAG;
    s->m_tagRefused = 0;
    s->m_pieceRefused = 0;
    s->m_streaming = 0;
    s->m_match = 0;
    s->m_isXMLDeclWritten = 0;
}

ByteBuffer* SerializationHandler_getCharRefBuffer(SerializationHandler* s) {
    if (!s->m_charRefBuffer && !(s->m_charRefBuffer = ByteBuffer_create())) return nullptr;
    return s->m_charRefBuffer;
}

// A null table is logged but still stored; the element, attribute and name-adding functions test
// for it again before using it.
void SerializationHandler_setNameTable(SerializationHandler* s, NameTable* t) {
    if (!t) logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_setNameTable: nameTable is NULL.");
    s->m_names = t;
}

// The encoder writes UTF-8 only, so every character is written as itself when the encoding is
// UTF-8; another name limits direct characters to Latin-1 and the rest become references.
int SerializationHandler_setEncodingCPI(SerializationHandler* s, const char* name, int len, int explicitly) {
    // On failure the explicit flag and the character limit keep their old values.
    if (ByteBuffer_assign(s->m_encoding, name, len) != 0) return -1;
    s->m_wasEncodingExplicit = explicitly;
    s->m_largestCharacter = strcmp(s->m_encoder->m_encoding, UTF8_NAME) == 0 ? LARGEST_UNICODE : LARGEST_LATIN1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Events

void SerializationHandler_storeDocument(SerializationHandler*) {
    // The UTF-8 encoder has no byte-order mark: nothing to write.
}

void SerializationHandler_storeXMLDeclaration(SerializationHandler* s, const ByteBuffer* version,
                                              const ByteBuffer* encoding, const ByteBuffer* standalone,
                                              const ByteBuffer*) {
    // Set before anything is written, so checkXMLDecl adds no second declaration to this item.
    s->m_isXMLDeclWritten = 1;
    // The stream's encoding is adopted only when the caller has not set one explicitly; from then
    // on it counts as explicit itself.
    if (!s->m_wasEncodingExplicit && present(encoding))
        SerializationHandler_setEncodingCPI(s, (const char*)encoding->pBuffer, encoding->size, 1);
    if (!present(s->m_encoding))
        logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_storeXMLDeclaration(): encoding should be set at this point.");
    out(s, XML_OPENER);
    const ByteBuffer* values[] = {version, encoding, standalone};
    const char* keywords[] = {" version=\"", " encoding=\"", " standalone=\""};
    for (int i = 0; i < 3; i++) {
        // A null value leaves out its whole pseudo-attribute; the array order gives version,
        // encoding, standalone, the order XML requires.
        if (!values[i]) continue;
        out(s, keywords[i]);
        write_buf(s, values[i], ATTRIBUTE_VALUE, true);
        out(s, "\"");
    }
    out(s, PI_CLOSER);
}

void SerializationHandler_storeDocTypeDeclaration(SerializationHandler* s, const ByteBuffer* name,
                                                  const ByteBuffer* externalId, const ByteBuffer* decls,
                                                  int complete) {
    SerializationHandler_checkXMLDecl(s);
    // All parts are judged before the first byte is written, so a refused DOCTYPE leaves no opener
    // behind.
    if (!present(name) || !safe_doctype_part(name, " \t\r\n<>[]\"'&") || !safe_doctype_part(externalId, "<>[]") ||
        !safe_declarations(decls)) {
        logError(vqxs_err::PROTOCOL, "SerializationHandler_storeDocTypeDeclaration(): unsafe document type refused.");
        return;
    }
    // m_streaming is still 0 on the first piece only, so name and external id are written once and
    // later pieces add just declarations.
    if (!s->m_streaming) {
        out(s, DOCTYPE_OPENER);
        out(s, " ");
        write_buf(s, name, RAW, true);
        out(s, " ");
        if (present(externalId)) write_buf(s, externalId, RAW, true);
        if (present(decls)) out(s, "[");
    }
    write_buf(s, decls, RAW, complete);
    s->m_streaming = !complete;
    if (!complete) return;
    if (present(decls)) out(s, "]");
    out(s, ">");
}

void SerializationHandler_storeElement(SerializationHandler* s, const ByteBuffer* prefix, int nameId, int depth,
                                       int, int empty) {
    if (!s->m_names) {
        logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_preStoreElement: m_names is null.");
        return;
    }
    const char* local = lookup_name(s, nameId, "SerializationHandler_storeElement()");
    if (!local) {
        // Refused: neither tag is written, its attributes are dropped, its content stays.
        SerializationHandler_closeElements(s, depth, NO_OPEN_TAG, true);
        // Must follow closeElements, which clears the flag. storeAttribute and storeNamespace read
        // it to drop what belongs to the missing tag.
        s->m_tagRefused = 1;
        // The refused element still takes a stack entry, because closeElements lowers m_depth by
        // one for each entry and would otherwise lose step with the stream's depths.
        push_element(s, nullptr, nullptr);
        s->m_depth = depth;
        return;
    }
    // The earlier tag is finished before "<" is written, and this one stays open for its
    // attributes. For <a> at depth 1 with an empty <b> at depth 2, storing b first ends "<a" with
    // ">", and the next closing call writes "/>" for b and then "</a>".
    SerializationHandler_closeElements(s, depth, empty ? OPEN_TAG_EMPTY : OPEN_TAG_CONTENT, true);
    s->m_depth = depth;
    // An empty element is pushed without a name, as "/>" already ends it and an end tag would be
    // one too many.
    push_element(s, empty ? nullptr : local, prefix);
    out(s, "<");
    write_qname(s, prefix, local);
}

void SerializationHandler_storeAttribute(SerializationHandler* s, const ByteBuffer* prefix, int nameId,
                                         const ByteBuffer* value, int depth, int complete) {
    if (!s->m_streaming) {
        // The decision is made on the first piece and kept in m_pieceRefused, so later pieces of
        // the same value follow it without looking the name up again.
        s->m_pieceRefused = s->m_tagRefused;
        const char* local = nullptr;
        if (!s->m_pieceRefused && !s->m_names) {
            logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_storeAttribute(): m_names is null.");
            s->m_pieceRefused = 1;
        }
        if (!s->m_pieceRefused && !(local = lookup_name(s, nameId, "SerializationHandler_storeAttribute()")))
            s->m_pieceRefused = 1;
        if (!s->m_pieceRefused) {
            if (depth > 0) out(s, " ");
            write_qname(s, prefix, local);
            out(s, "=\"");
        }
    }
    // Updated before the refusal is tested, so a refused value also ends with its last piece and
    // the next attribute is judged anew.
    s->m_streaming = !complete;
    if (s->m_pieceRefused) return;
    // The closing quote waits for the last piece: pieces a" and b come out as a&quot; and then b
    // followed by the quote that ends the value.
    write_buf(s, value, ATTRIBUTE_VALUE, complete);
    if (complete) out(s, "\"");
}

void SerializationHandler_storeNamespace(SerializationHandler* s, const ByteBuffer* prefix, const ByteBuffer* uri,
                                         int complete) {
    if (!s->m_current) {
        logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler::storeNamespace(): m_current is null.");
        return;
    }
    if (!s->m_streaming) {
        // Namespaces share the streaming and refusal state with attributes, so one value must be
        // complete before the next begins.
        s->m_pieceRefused = s->m_tagRefused;
        if (!s->m_pieceRefused) {
            out(s, " ");
            out(s, XMLNS);
            // Without a prefix this declares the default namespace, xmlns="uri"; with prefix p it
            // becomes xmlns:p="uri".
            if (present(prefix)) {
                out(s, ":");
                write_buf(s, prefix, RAW, true);
            }
            out(s, "=\"");
        }
    }
    s->m_streaming = !complete;
    if (s->m_pieceRefused) return;
    write_buf(s, uri, ATTRIBUTE_VALUE, complete);
    if (complete) out(s, "\"");
}

namespace {

// Character data with an opener and closer, in pieces: text, CDATA, comment.
void store_chars(SerializationHandler* s, const ByteBuffer* data, int depth, int complete, Mode mode,
                 const char* opener, const char* closer, bool wellFormed) {
    // Only the first piece ends the pending start tag and writes the opener; doing so again would
    // split the content into several sections.
    if (!s->m_streaming) {
        SerializationHandler_closeElements(s, depth, NO_OPEN_TAG, wellFormed);
        if (opener) out(s, opener);
    }
    s->m_streaming = !complete;
    write_buf(s, data, mode, complete);
    if (!complete) return;
    if (closer) out(s, closer);
    s->m_match = 0;
}

}  // namespace

void SerializationHandler_storeText(SerializationHandler* s, const ByteBuffer* text, int depth, int complete) {
    // The last argument is false, so text at depth 0 brings no XML declaration with it; a comment
    // at depth 0 does, as storeComment passes true.
    store_chars(s, text, depth, complete, TEXT, nullptr, nullptr, false);
}

void SerializationHandler_storeCData(SerializationHandler* s, const ByteBuffer* text, int depth, int complete) {
    store_chars(s, text, depth, complete, CDATA_SECTION, CDATA_OPENER, CDATA_CLOSER, false);
}

void SerializationHandler_storeComment(SerializationHandler* s, const ByteBuffer* text, int depth, int complete) {
    store_chars(s, text, depth, complete, COMMENT_TEXT, COMMENT_OPENER, COMMENT_CLOSER, true);
}

void SerializationHandler_storePI(SerializationHandler* s, const ByteBuffer* target, const ByteBuffer* data,
                                  int depth, const ByteBuffer* whiteSpace, int complete) {
    // Target and blank belong to the first piece alone. Target t with data a?>b and no white space
    // sent gives <?t a? >b?>.
    if (!s->m_streaming) {
        SerializationHandler_closeElements(s, depth, NO_OPEN_TAG, true);
        out(s, PI_OPENER);
        write_buf(s, target, RAW, true);
        // Data needs a blank after the target, or it would run into the target's name.
        if (present(whiteSpace))
            write_buf(s, whiteSpace, RAW, true);
        else if (present(data))
            out(s, " ");
    }
    s->m_streaming = !complete;
    write_buf(s, data, PI_DATA, complete);
    if (!complete) return;
    out(s, PI_CLOSER);
    s->m_match = 0;
}

void SerializationHandler_storeWhiteSpace(SerializationHandler* s, const ByteBuffer* text, int depth) {
    // Passing NO_OPEN_TAG ends a pending start tag, so the white space falls into the element's
    // content and not inside its tag.
    SerializationHandler_closeElements(s, depth, NO_OPEN_TAG, true);
    write_buf(s, text, RAW, true);
}

void SerializationHandler_storeTypedValue(SerializationHandler* s, const ByteBuffer* value) {
    // The value is written without escapes and without touching the element stack or a pending
    // tag, since the event carries no depth.
    write_buf(s, value, RAW, true);
}

void SerializationHandler_storeBinary(SerializationHandler* s, const unsigned char* data, int len, int depth) {
    SerializationHandler_closeElements(s, depth, NO_OPEN_TAG, false);
    // The bytes go straight to the output, past write_chars, so binary content is neither escaped
    // nor decoded as UTF-8.
    outb(s, data, len);
}

// Depth 0 lets the open elements of the item be closed after the pending tag is finished. Because
// wellFormed is false, ending an item does not by itself produce an XML declaration.
void SerializationHandler_setComplete(SerializationHandler* s) {
    SerializationHandler_closeElements(s, 0, NO_OPEN_TAG, false);
}

// ---------------------------------------------------------------------------------------------
// Names added by the caller

namespace {

// Shared by both ways of adding a name; they differ in their messages and in the code logged for a
// null name. The index is tested first, so a call with both faults reports the index.
int add_name(SerializationHandler* s, int index, const char* name, int len, const char* negative,
             int nullCode, const char* isNull) {
    if (index < 0) return logError(vqxs_err::PROTOCOL, negative), -1;
    if (!name) return logError(nullCode, isNull), -1;
    if (!s->m_names) return logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_addName: m_names is null."), -1;
    return NameTable_addC(s->m_names, index, name, len);
}

}  // namespace

int SerializationHandler_addName(SerializationHandler* s, int index, const char* name) {
    // The length is taken only from a non-null name, because add_name makes its null test after
    // this argument has been worked out.
    return add_name(s, index, name, name ? (int)strlen(name) : 0, "SerializationHandler_addName: index is negative.",
                    vqxs_err::PROTOCOL, "SerializationHandler_addName: name is null.");
}

int SerializationHandler_addNameC(SerializationHandler* s, int index, const ByteBuffer* name) {
    // A buffer that holds no bytes yet counts as an empty name and not as a null one, so only a
    // null buffer gives the null-name error.
    const char* bytes = !name ? nullptr : name->pBuffer ? (const char*)name->pBuffer : "";
    return add_name(s, index, bytes, name ? name->size : 0,
                    "SerializationHandler_addName(): index is negative.", vqxs_err::BAD_SEQUENCE,
                    "SerializationHandler_addName(): name is null.");
}

// ---------------------------------------------------------------------------------------------
// Encoder writes and the list stack

namespace {

// Logs only the first argument found null, in the order destination, secondary, bytes, and runs
// before either write touches a buffer.
int encoder_checks(ByteBuffer* primary, ByteBuffer* secondary, const void* bytes) {
    const char* failed = !primary     ? "Encoder_write destination buffer is NULL."
                         : !secondary ? "Encoder_write secondary buffer is NULL."
                         : !bytes     ? "Encoder_write string to render is NULL."
                                      : nullptr;
    if (failed) logError(vqxs_err::BAD_SEQUENCE, failed);
    return failed ? -1 : 0;
}

}  // namespace

int Encoder_write(ByteBuffer* primary, ByteBuffer* secondary, const ByteBuffer* bytes) {
    if (encoder_checks(primary, secondary, bytes) != 0) return -1;
    int room = primary->capacity, n = bytes->size;
    if (ByteBuffer_append(primary, bytes->pBuffer, n) != 0) return -1;
    if (room >= n) return n;
    if (ByteBuffer_append(secondary, bytes->pBuffer + room, n - room) != 0) return -1;
    return room;
}

int Encoder_writeCP(ByteBuffer* primary, ByteBuffer* secondary, const unsigned char* bytes, int length) {
    if (encoder_checks(primary, secondary, bytes) != 0) return -1;
    // A length of 0 is an error here, whereas Encoder_write has no such test for an empty buffer.
    if (length < 1) return logError(vqxs_err::BAD_SEQUENCE, "Encoder_write string size is invalid."), -1;
    int room = primary->size;
    if (ByteBuffer_append(primary, bytes, length) != 0) return -1;
    if (room >= length) return length;
    if (ByteBuffer_assign(secondary, bytes + room, length - room) != 0) return -1;
    return room;
}

int stack_push(linked_list* stack, void* data) { return List_insertList(stack, nullptr, data); }

int stack_pop(linked_list* stack, void** data) { return List_removeList(stack, nullptr, data); }

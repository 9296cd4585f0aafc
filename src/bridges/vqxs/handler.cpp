// VQXS result handlers: the chain result handler -> string handler -> serializer that turns the
// decoded node events of the current item into its XML text (the sequence, sequence.cpp, pairs
// it with the decoder).
//
// The string handler makes its serializer at the first event, with "UTF-8" set explicitly, so a
// declaration precedes top-level element content. The item text stays valid until the next reset.
#include "bridges/vqxs/internal.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Receives the node events of one item and forwards them to a serializer whose buffer becomes the
// item's text. Each event function that writes output fetches the serializer through one helper,
// which makes it on demand, and leaves out arguments the serializer does not take. Create the
// handler first, then feed it events, read the text with ResultHandler_getString, and reset before
// the next item. The serializer and its buffer are reused across items until
// ResultHandler_release.
constexpr char TEXT_ENCODING[] = "UTF-8";

// Makes the serializer once and keeps it in pSERH. If creation fails, pSERH stays null, so the
// next event tries again.
SerializationHandler* StringHandler_ensureSerializer(string_handler* sh) {
    if (!sh->pSERH) {
        sh->pSERH = SerializationHandler_create();
        // The length passed is 5, without the NUL; the final 1 marks the encoding as explicitly
        // chosen.
        if (sh->pSERH) SerializationHandler_setEncodingCPI(sh->pSERH, TEXT_ENCODING, (int)strlen(TEXT_ENCODING), 1);
    }
    return sh->pSERH;
}

// Null means the serializer could not be made. The store functions then drop their event without
// reporting it to the caller, as they return nothing.
SerializationHandler* ser(ResultHandler* h) { return StringHandler_ensureSerializer(h->pSH); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result handler and string handler

ResultHandler* ResultHandler_create() {
    // Zeroed memory matters here and below: a null pSERH is what triggers the later creation, and
    // a null m_encoding means no override.
    ResultHandler* h = (ResultHandler*)calloc(1, sizeof(ResultHandler));
    if (!h) return logError(vqxs_err::NO_MEMORY, "ResultHandler_create: Unable to allocate result handler."), nullptr;
    if (!(h->pSH = (string_handler*)calloc(1, sizeof(string_handler)))) {
        // Frees the outer record so that no handler exists without a pSH; the other functions
        // dereference pSH unchecked.
        free(h);
        return logError(vqxs_err::NO_MEMORY, "ResultHandler_create: Unable to allocate string handler."), nullptr;
    }
    return h;
}

// Works from the inside out, since pSH is needed to reach the serializer and the encoding.
// m_encoding is released with free, so it must come from malloc or a relative.
void ResultHandler_release(ResultHandler* h) {
    if (!h) return;
    SerializationHandler_release(h->pSH->pSERH);
    free(h->pSH->m_encoding);
    free(h->pSH);
    free(h);
}

void ResultHandler_reset(ResultHandler* h) {
    // m_result points into the serializer's buffer, which is about to be emptied, so it is
    // forgotten first.
    h->pSH->m_result = nullptr;
    if (h->pSH->pSERH) SerializationHandler_reset(h->pSH->pSERH);
}

// The item text: the serializer's output with a NUL after it (not counted in its size).
const char* ResultHandler_getString(ResultHandler* h) {
    SerializationHandler* s = ser(h);
    if (!s) return nullptr;
    // Growing may move the buffer, so pBuffer is read only afterwards. For the output <a/>, size
    // is 4: room for 5 is requested and the NUL goes to index 4, while size stays 4, so later
    // output would start over the NUL.
    if (ByteBuffer_ensureCapacity(s->m_current, s->m_current->size + 1) != 0) return nullptr;
    s->m_current->pBuffer[s->m_current->size] = 0;
    h->pSH->m_result = (const char*)s->m_current->pBuffer;
    return h->pSH->m_result;
}

void ResultHandler_setNameTable(ResultHandler* h, NameTable* t) {
    if (!t) logError(vqxs_err::BAD_SEQUENCE, "StringHandler_setNameTable: nameTable is NULL.");
    if (SerializationHandler* s = ser(h)) SerializationHandler_setNameTable(s, t);
}

void ResultHandler_storeDocument(ResultHandler* h) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeDocument(s);
}

void ResultHandler_storeXMLDeclaration(ResultHandler* h, const ByteBuffer* version, const ByteBuffer* encoding,
                                       const ByteBuffer* standalone, const ByteBuffer* original) {
    SerializationHandler* s = ser(h);
    if (!s) return;
    // A view on the stack that borrows m_encoding for this call; it must not be released or grown.
    ByteBuffer own = {};
    const char* enc = h->pSH->m_encoding;
    // The override wins even when the stream gave no encoding. With "UTF-16" the view has size and
    // capacity 6; original is still passed unchanged.
    if (enc) {
        own.size = own.capacity = (int32_t)strlen(enc);
        own.pBuffer = (unsigned char*)h->pSH->m_encoding;
        encoding = &own;
    }
    SerializationHandler_storeXMLDeclaration(s, version, encoding, standalone, original);
}

void ResultHandler_storeDocTypeDeclaration(ResultHandler* h, const ByteBuffer* name, const ByteBuffer* externalId,
                                           const ByteBuffer* decls, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeDocTypeDeclaration(s, name, externalId, decls, complete);
}

void ResultHandler_storeElement(ResultHandler* h, int, const ByteBuffer* prefix, int nameId, int depth,
                                int annotation, int empty) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeElement(s, prefix, nameId, depth, annotation, empty);
}

// The unnamed parameters are the instance and the type annotation; neither reaches the serializer.
void ResultHandler_storeAttribute(ResultHandler* h, int, const ByteBuffer* prefix, int nameId,
                                  const ByteBuffer* value, int depth, int, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeAttribute(s, prefix, nameId, value, depth, complete);
}

void ResultHandler_storeNamespace(ResultHandler* h, int, const ByteBuffer* prefix, const ByteBuffer* uri, int,
                                  int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeNamespace(s, prefix, uri, complete);
}

void ResultHandler_storeText(ResultHandler* h, int, const ByteBuffer* text, int depth, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeText(s, text, depth, complete);
}

void ResultHandler_storeCData(ResultHandler* h, int, const ByteBuffer* text, int depth, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeCData(s, text, depth, complete);
}

void ResultHandler_storeComment(ResultHandler* h, int, const ByteBuffer* text, int depth, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeComment(s, text, depth, complete);
}

void ResultHandler_storePI(ResultHandler* h, int, const ByteBuffer* target, const ByteBuffer* data, int depth,
                           const ByteBuffer* whiteSpace, int complete) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storePI(s, target, data, depth, whiteSpace, complete);
}

// Unlike text, white space is forwarded without its complete flag.
void ResultHandler_storeWhiteSpace(ResultHandler* h, int, const ByteBuffer* text, int depth, int) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeWhiteSpace(s, text, depth);
}

// The type is dropped, so the serializer sees only the value's bytes.
void ResultHandler_storeTypedValue(ResultHandler* h, int, int, const ByteBuffer* value) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeTypedValue(s, value);
}

void ResultHandler_storeBinary(ResultHandler* h, int, const unsigned char* data, int len, int depth) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_storeBinary(s, data, len, depth);
}

void ResultHandler_setComplete(ResultHandler* h) {
    if (SerializationHandler* s = ser(h)) SerializationHandler_setComplete(s);
}

// The string handler ignores errors and warnings: the decoder records them on the expression.
void ResultHandler_storeError(ResultHandler*, const ByteBuffer*, const ByteBuffer*) {}
// Neither function calls ser, so these records neither create a serializer nor change the item's
// text.
void ResultHandler_storeWarning(ResultHandler*, const ByteBuffer*, const ByteBuffer*) {}

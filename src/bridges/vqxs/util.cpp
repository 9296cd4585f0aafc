// VQXS client, the pieces every other part uses: the error state and its two texts, the default
// credentials, string copies, the linked list and the connection's key/value parameters. Nothing
// here calls another part of the client.
#include "bridges/vqxs/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Failures here end in one process-wide code and text, which the next logError or logErrorF
// overwrites, so callers must read them before making another failing call. Lists own their
// elements but reach the data only through the destroy callback. Connection parameters are such
// lists: putValue copies key and value into a vqxs_param and appends it, getValue scans for it,
// and deleteParameter frees it.
int32_t VQXS_API_ERROR_CODE = 0;
char VQXS_API_ERROR_MSG[VQXS_ERROR_MSG_SIZE];
char DEFAULT_VQXS_USER[VQXS_CREDENTIAL_SIZE];
char DEFAULT_VQXS_PWD[VQXS_CREDENTIAL_SIZE];

// ---------------------------------------------------------------------------------------------
// Error state and small helpers

void logError(int code, const char* text) {
    VQXS_API_ERROR_CODE = code;
    snprintf(VQXS_API_ERROR_MSG, sizeof VQXS_API_ERROR_MSG, "%s", text ? text : "");
}

void logErrorF(int code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    VQXS_API_ERROR_CODE = code;
    vsnprintf(VQXS_API_ERROR_MSG, sizeof VQXS_API_ERROR_MSG, format, ap);
    va_end(ap);
}

// Prints to standard output and leaves the error code and text untouched. The strnlen is needed
// because vqxs_strndup copies exactly the count given, even past a terminator.
void logErrorL(const char* text, int length) {
    if (length < 1) return;
    char* copy = text ? vqxs_strndup(text, strnlen(text, (size_t)length)) : nullptr;
    if (!copy) {
        printf("\nUnable to allocate memory for error logging.");
        return;
    }
    printf("\n%s", copy);
    free(copy);
}

char* vqxs_strdup(const char* s) { return vqxs_strndup(s, strlen(s)); }

// Unlike the standard strndup, this does not stop at a NUL: the source must have n readable bytes.
// The caller frees the result.
char* vqxs_strndup(const char* s, size_t n) {
    char* p = (char*)malloc(n + 1);
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

// ---------------------------------------------------------------------------------------------
// Lists

linked_list* List_createList(void (*destroy)(void*)) {
    linked_list* l = (linked_list*)calloc(1, sizeof(linked_list));
    if (!l) return logError(vqxs_err::NO_MEMORY, "Unable to allocated memory for list."), nullptr;
    l->destroy = destroy;
    return l;
}

// A null position inserts at the head. The data pointer is stored as is, and on failure it still
// belongs to the caller.
int List_insertList(linked_list* l, list_element* after, void* data) {
    list_element* e = (list_element*)malloc(sizeof(list_element));
    if (!e) return logError(vqxs_err::NO_MEMORY, "Unable to allocate memory for a list element."), -1;
    e->pData = data;
    if (!after) {
        e->pNext = l->pHead;
        l->pHead = e;
        if (!l->pTail) l->pTail = e;
    } else {
        e->pNext = after->pNext;
        after->pNext = e;
        if (l->pTail == after) l->pTail = e;
    }
    l->size++;
    return 0;
}

// Unlinks the element following the given one, or the head when that is null, and hands its data
// to the caller without destroying it.
int List_removeList(linked_list* l, list_element* after, void** data) {
    list_element* e = after ? after->pNext : l->pHead;
    if (!e) return -1;
    if (after)
        after->pNext = e->pNext;
    else
        l->pHead = e->pNext;
    // Removing the last element moves the tail back; when the list empties, it becomes null.
    if (l->pTail == e) l->pTail = after;
    *data = e->pData;
    free(e);
    l->size--;
    return 0;
}

void List_clearList(linked_list* l) {
    void* data;
    while (List_removeList(l, nullptr, &data) == 0)
        if (l->destroy) l->destroy(data);
    // The callback is dropped too, so a list that is reused needs it set again, as
    // MessageInputStream_updateMetaData does.
    l->destroy = nullptr;
}

void List_deleteList(linked_list* l) {
    if (!l) return;
    List_clearList(l);
    free(l);
}

// ---------------------------------------------------------------------------------------------
// Parameters

void deleteParameter(void* p) {
    vqxs_param* v = (vqxs_param*)p;
    if (!v) return;
    free(v->pKey);
    free(v->pVal);
    free(v);
}

// Appends the pair: the list keeps the URL's pairs, then those of the handshake replies.
int putValue(linked_list* params, const char* key, size_t klen, const char* val, size_t vlen) {
    vqxs_param* v = (vqxs_param*)calloc(1, sizeof(vqxs_param));
    if (!v) return logError(vqxs_err::NO_MEMORY, "parseURL: unable to save a key/value."), -1;
    v->pKey = vqxs_strndup(key, klen);
    v->pVal = vqxs_strndup(val, vlen);
    if (!v->pKey || !v->pVal || List_insertList(params, params->pTail, v) != 0) {
        // The calloc left unset members null, so a half-built pair can be freed here; it is not in
        // the list yet.
        deleteParameter(v);
        return logError(vqxs_err::NO_MEMORY, "parseURL: unable to save a key/value."), -1;
    }
    return 0;
}

// The value of the most recently added pair with exactly that key, or "".
const char* getValue(linked_list* params, const char* key) {
    const char* found = "";
    if (!params) return found;
    for (list_element* e = params->pHead; e; e = e->pNext) {
        const vqxs_param* v = (const vqxs_param*)e->pData;
        // The scan runs on after a match so that a later pair overrides an earlier one. The result
        // still belongs to the list.
        if (strcmp(v->pKey, key) == 0) found = v->pVal;
    }
    return found;
}

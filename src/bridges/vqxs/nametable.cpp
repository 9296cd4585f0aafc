// VQXS client, the name table of a result stream: ids of element and attribute names with their
// namespace, shared by the decoder that fills it and the serializer that reads it.
#include "bridges/vqxs/internal.h"

#include <stdlib.h>
#include <string.h>

// Keeps a linked list of entries that tie an id to copied namespace and local names. NameTable_add
// and NameTable_addC build an entry and hand it to the list, and NameTable_getLocalName walks that
// list. The list is created without a destroy function, so a table has to be freed through
// NameTable_drop, which sets one before it deletes the list.
NameTable* NameTable_create() {
    NameTable* t = (NameTable*)calloc(1, sizeof(NameTable));
    if (!t) return logError(vqxs_err::NO_MEMORY, "NameTable_create: Unable to allocate memory for name table."), nullptr;
    if (!(t->entries = List_createList(nullptr))) {
        free(t);
        logError(vqxs_err::NO_MEMORY, "NameTable_create: Unable to allocate memory for name table list.");
        return nullptr;
    }
    return t;
}

namespace {

// Also used for half-built entries: calloc left the missing names null, and free accepts null.
void NameTable_releaseEntry(void* p) {
    NameTableEntry* e = (NameTableEntry*)p;
    if (!e) return;
    free(e->pNamespaceURI);
    free(e->pLocalName);
    free(e);
}

char* copy_text(const ByteBuffer* b) {
    // An empty buffer may have no storage, so its pointer is not passed on.
    return vqxs_strndup(b->size ? (const char*)b->pBuffer : "", (size_t)b->size);
}

}  // namespace

void NameTable_drop(NameTable* t) {
    if (!t) return;
    t->entries->destroy = NameTable_releaseEntry;
    List_deleteList(t->entries);
    free(t);
}

// Copies both names, so the caller keeps its buffers. A null or empty name is stored as null. Ids
// are not checked for duplicates. Until the insert succeeds the entry belongs to this function,
// which frees it on failure.
int NameTable_add(NameTable* t, int id, const ByteBuffer* ns, const ByteBuffer* local) {
    NameTableEntry* e = (NameTableEntry*)calloc(1, sizeof(NameTableEntry));
    if (!e) return logError(vqxs_err::NO_MEMORY, "NameTable_add: Unable to allocate memory for name table entry"), -1;
    e->id = id;
    if (ns && ns->size > 0 && !(e->pNamespaceURI = copy_text(ns))) {
        NameTable_releaseEntry(e);
        return logError(vqxs_err::NO_MEMORY, "NameTable_add: Unable to allocate memory for name table entry namespaceURI."), -1;
    }
    if (local && local->size > 0 && !(e->pLocalName = copy_text(local))) {
        NameTable_releaseEntry(e);
        return logError(vqxs_err::NO_MEMORY, "NameTable_add: Unable to allocate memory for name table entry local name."), -1;
    }
    if (List_insertList(t->entries, nullptr, e) != 0) {
        NameTable_releaseEntry(e);
        return -1;
    }
    return 0;
}

int NameTable_addC(NameTable* t, int id, const char* local, int len) {
    NameTableEntry* e = (NameTableEntry*)calloc(1, sizeof(NameTableEntry));
    if (!e) return logError(vqxs_err::NO_MEMORY, "NameTable_addC: Unable to allocate memory for name table entry."), -1;
    e->id = id;
    if (local && len > 0 && !(e->pLocalName = vqxs_strndup(local, (size_t)len))) {
        NameTable_releaseEntry(e);
        return logError(vqxs_err::NO_MEMORY, "NameTable_addC: Unable to allocate memory for name table entry local name."), -1;
    }
    if (List_insertList(t->entries, nullptr, e) != 0) {
        NameTable_releaseEntry(e);
        return -1;
    }
    return 0;
}

// Returns a pointer owned by the table, not to be used after NameTable_drop. With duplicate ids
// the first in list order wins; null means no table, no such id or an entry without a local name.
const char* NameTable_getLocalName(const NameTable* t, int id) {
    if (!t) return nullptr;
    for (const list_element* el = t->entries->pHead; el; el = el->pNext) {
        const NameTableEntry* e = (const NameTableEntry*)el->pData;
        if (e->id == id) return e->pLocalName;
    }
    return nullptr;
}

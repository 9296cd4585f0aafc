// Processing-code evaluation: the dispatch by kind of code, the CALL and T evaluators and their
// caches. See pcodes.h for the contract.
#include "sql/codes/pcodes.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "q4/sdata.h"
#include "sql/files/itemcache.h"
#include "sql/support/sqlsup.h"

// Evaluates one processing code on one value. Codes starting with F are packed with their item for
// the U85 user exit, CALL and T codes are parsed and run here, and the rest go to the run time's
// output conversion. PCodesProcess picks the path and hands back a heap C string. The shared
// PCodesData holds the parser's input and output, caches of opened files and loaded subroutines,
// and the names that failed to open or load. PCodesInitialize has to succeed first; calling it
// again empties the caches and releases their handles.
PCodesData* PCodesDataInstance = nullptr;

// PCodesParseCode arms this buffer just before it runs PCodesparse, so a longjmp to it is valid
// only while that call is active.
extern jmp_buf PCodesScanFatal;
void PCodesScanReset(void);

// ---- lists ----

int ListCreate(List** list) {
    *list = (List*)CALLOC(1, sizeof(List));
    return *list ? 0 : -1;
}

static void release_handle(int kind, int handle) {
    if (kind == HANDLE_FILE) _CP_close(handle);
    else if (kind == HANDLE_SUBROUTINE) _CP_free_fd(&handle);
}

// The list is needed as well as the element, because the kind of handle to release is stored once
// per list.
static void free_element(List* list, Element* e) {
    if (!e) return;
    release_handle(list->HandleKind, e->IntegerData);
    free(e->Key1);
    free(e);
}

void ListDelete(List** list) {
    if (!*list) return;
    for (int i = 0; i < (*list)->NumberOfCells; i++) free_element(*list, (*list)->Cells[i].ElementInstance);
    free(*list);
    *list = nullptr;
}

// Both keys must match, and the name comparison is case-sensitive. A hit raises the usage count
// that decides eviction. The element still belongs to the list, so the pointer is good only until
// that element is evicted or the list is deleted.
Element* ListFindElement(List* list, const char* key1, int key2) {
    if (!list) return nullptr;
    for (int i = 0; i < list->NumberOfCells; i++) {
        Element* e = list->Cells[i].ElementInstance;
        if (e && e->Key2 == key2 && strcmp(e->Key1, key1) == 0) {
            list->Cells[i].UsageCount++;
            return e;
        }
    }
    return nullptr;
}

// Takes ownership of the element on success. Duplicates are not checked for here; callers look the
// name up first.
int ListInsertElement(List* list, Element* element) {
    if (!list) return -1;
    int slot = list->NumberOfCells;
    if (slot < LIST_CELLS) {
        list->NumberOfCells++;
    } else {
        // A full list gives up its least used cell, the lowest index winning a tie: with counts 3,
        // 1, 1 and larger ones after them, slot 1 is replaced. Eviction also closes or unloads the
        // handle held there.
        slot = 0;
        for (int i = 1; i < LIST_CELLS; i++)
            if (list->Cells[i].UsageCount < list->Cells[slot].UsageCount) slot = i;
        free_element(list, list->Cells[slot].ElementInstance);
    }
    list->Cells[slot].UsageCount = 0;
    list->Cells[slot].ElementInstance = element;
    return 0;
}

// A new element with a copy of the name; null without memory.
static Element* new_element(const char* name, int key2, int data) {
    Element* e = (Element*)MALLOC(sizeof(Element));
    if (!e) return nullptr;
    e->Key1 = STRDUP(name);
    if (!e->Key1) {
        free(e);
        return nullptr;
    }
    e->Key2 = key2;
    e->IntegerData = data;
    return e;
}

// Remembers a name; when that fails nothing is remembered and the handle (if any) is released.
static void remember(List* list, const char* name, int key2, int data) {
    Element* e = new_element(name, key2, data);
    if (!e || ListInsertElement(list, e)) {
        if (e) free_element(list, e);
        else release_handle(list ? list->HandleKind : HANDLE_NONE, data);
    }
}

// ---- state ----

static void delete_lists(PCodesData* d) {
    ListDelete(&d->CallCache);
    ListDelete(&d->UnloadableSubroutines);
    ListDelete(&d->TranslateCache);
    ListDelete(&d->UnopenableFiles);
}

// Returns 0 with four empty lists, or PCODES_FAILED with no instance left, so PCodesDataExists
// then reports 0.
int PCodesInitialize(void) {
    if (!PCodesDataInstance) {
        PCodesDataInstance = (PCodesData*)CALLOC(1, sizeof(PCodesData));
        if (!PCodesDataInstance) return PCODES_FAILED;
    } else {
        delete_lists(PCodesDataInstance);
    }
    PCodesData* d = PCodesDataInstance;
    if (ListCreate(&d->CallCache) || ListCreate(&d->UnloadableSubroutines) || ListCreate(&d->TranslateCache) ||
        ListCreate(&d->UnopenableFiles)) {
        // Lists not yet created are still null here, which ListDelete accepts, so a partial set
        // can be torn down.
        delete_lists(d);
        free(d);
        PCodesDataInstance = nullptr;
        return PCODES_FAILED;
    }
    // Only these two lists own handles. The other two remember failed names and store 0 as data.
    d->CallCache->HandleKind = HANDLE_SUBROUTINE;
    d->TranslateCache->HandleKind = HANDLE_FILE;
    return 0;
}

int PCodesDataExists(void) { return PCodesDataInstance != nullptr; }

// ---- parsing ----

static void forget_parse(void) {
    TParserOutput* o = &PCodesDataInstance->ParserOutput;
    if (o->ID == PC_TOKEN_CALL) free(o->Data.Call.cataloged_subroutine);
    else if (o->ID == PC_TOKEN_T) free(o->Data.Translate.file_reference);
    memset(o, 0, sizeof *o);
}

// Returns 0 when the code parsed; the caller must then use ParserOutput and release it with
// forget_parse. The memset at the start frees nothing, so an earlier result has to be released
// before the next parse.
int PCodesParseCode(const char* code) {
    PCodesData* d = PCodesDataInstance;
    memset(&d->ParserOutput, 0, sizeof d->ParserOutput);
    d->ParserInput = code;
    PCodesScanReset();
    // Starts at 1 so that a longjmp out of the parser, which skips the assignment below, counts as
    // a failed parse.
    int r = 1;
    if (setjmp(PCodesScanFatal) == 0) r = PCodesparse();
    if (r) {
        forget_parse();
        PCodesScanReset();
    }
    return r;
}

// ---- conversions ----

static char* cp_to_c(CPSTR s) { return BlockToString(CPTEXT(s), (size_t)CPLEN(s)); }

// The output conversion of a run-time string with a code; the result as a C string in *out.
static int oconv_to_c(CPSTR value, const char* code, char** out) {
    CPSTR c = _CP_mkstr(code), r = _CP_str_null;
    int status = _CP_oconv(&r, value, c);
    if (status >= 0) *out = cp_to_c(r);
    _CP_str_free(c);
    _CP_str_free(r);
    return status >= 0 && *out ? 0 : -1;
}

static int PCodesInvoke_CP_oconv(const char* code, const char* value, char** out) {
    CPSTR v = _CP_mkstr(value);
    int r = oconv_to_c(v, code, out);
    _CP_str_free(v);
    return r;
}

// F codes: the code, the value number, the item id and the item body, separated by attribute marks,
// converted by the user exit that runs correlatives.
static int f_code(const char* code, CPSTR id, CPSTR body, int vn, char** out) {
    char num[16];
    snprintf(num, sizeof num, "%d", vn);
    // The 4 extra bytes are three attribute marks and the terminator snprintf writes. For code
    // "F;1", value number 2, a 2-byte id and a 10-byte body, n is 3+1+2+10+4 = 20 and the final
    // length is 19.
    size_t n = strlen(code) + strlen(num) + (size_t)CPLEN(id) + (size_t)CPLEN(body) + 4;
    char* text = (char*)MALLOC(n);
    if (!text) return -1;
    char am = (char)mk::AM;
    size_t at = (size_t)snprintf(text, n, "%s%c%s%c", code, am, num, am);
    // Id and body are copied by their counted lengths, not as C strings, and the argument is
    // likewise built from an explicit length.
    memcpy(text + at, CPTEXT(id), (size_t)CPLEN(id));
    at += (size_t)CPLEN(id);
    text[at++] = am;
    memcpy(text + at, CPTEXT(body), (size_t)CPLEN(body));
    at += (size_t)CPLEN(body);
    CPSTR arg = _CP_mkstrl(text, (int)at);
    free(text);
    int r = oconv_to_c(arg, "U85", out);
    _CP_str_free(arg);
    return r;
}

// ---- CALL ----

static int PCodesInvoke_CP_call(int* handle, const char* name, const char* value, char** out) {
    CPSTR n = _CP_mkstr(name), arg = _CP_mkstr(value);
    int status = _CP_call(handle, n, 1, &arg);
    if (status >= 0) *out = cp_to_c(arg);
    _CP_str_free(n);
    _CP_str_free(arg);
    return status >= 0 && *out ? 0 : -1;
}

static int PCodesProcessCall(const char* code, const char* value, const char* name, char** out) {
    PCodesData* d = PCodesDataInstance;
    // A name that failed to load once goes straight to the output conversion, without another load
    // attempt, for as long as it stays in this list.
    if (ListFindElement(d->UnloadableSubroutines, name, 0)) return PCodesInvoke_CP_oconv(code, value, out);
    Element* e = ListFindElement(d->CallCache, name, 0);
    if (e) return PCodesInvoke_CP_call(&e->IntegerData, name, value, out);
    int handle = -1;
    CPSTR n = _CP_mkstr(name);
    int loaded = _CP_load(&handle, n) >= 0;
    _CP_str_free(n);
    if (!loaded) {
        remember(d->UnloadableSubroutines, name, 0, 0);
        return PCodesInvoke_CP_oconv(code, value, out);
    }
    int r = PCodesInvoke_CP_call(&handle, name, value, out);
    // Cached only after the call: _CP_call takes the handle by address, and remember releases it
    // if the element cannot be allocated. A call that fails still leaves the loaded subroutine
    // cached.
    remember(d->CallCache, name, 0, handle);
    return r;
}

// ---- T ----

static void replace_marks(char* text, unsigned char mark) {
    for (; *text; text++)
        if ((unsigned char)*text == mark) *text = ' ';
}

// The attribute (or one value of it) of the item whose id is the value; -1 when there is none.
static int PCodesGenerateTranslateData(int handle, const TranslateData* t, int vn, const char* value, char** out) {
    CPSTR id = _CP_mkstr(value), item = _CP_str_null;
    int r = SQL_CP_read(0, &item, handle, id, nullptr);
    _CP_str_free(id);
    if (r < 0) {
        _CP_str_free(item);
        return -1;
    }
    // Clearing bit 0x20 folds a lower-case letter to upper case, so 'c' (0x63) compares as 'C'
    // (0x43).
    char sub = (char)(t->subcode & ~0x20);
    // For O and V the read only has to succeed; the original value is returned and no attribute is
    // extracted.
    if (sub == 'O' || sub == 'V') {
        _CP_str_free(item);
        *out = STRDUP(value);
        return *out ? 0 : -1;
    }
    const char* text = nullptr;
    int len = 0;
    char* body = cp_to_c(item);
    _CP_str_free(item);
    if (!body) return -1;
    r = ExtractField(&text, &len, body, t->outac, (char)mk::AM) == 0 ? 0 : -1;
    // vc selects the value: positive is a fixed number, negative means the caller's vn, and 0
    // keeps the whole attribute. With values a and b, vc 2 gives "b", vc -1 with vn 1 gives "a",
    // and vc 0 gives "a b" once the marks become spaces. A number below 1 is a failure, which
    // leads to the error data.
    if (r == 0 && t->vc != 0) {
        int number = t->vc > 0 ? t->vc : vn;
        const char* attr = text;
        int alen = len;
        char* a = BlockToString(attr, (size_t)alen);
        r = a && number >= 1 && ExtractField(&text, &len, a, number, (char)mk::VM) == 0 ? 0 : -1;
        // Copied before a is freed, since the extracted field may lie inside that buffer.
        if (r == 0) *out = BlockToString(text, (size_t)len);
        free(a);
    } else if (r == 0) {
        *out = BlockToString(text, (size_t)len);
    }
    free(body);
    if (r == 0 && !*out) r = -1;
    if (r == 0) {
        if (t->vc == 0) replace_marks(*out, mk::VM);
        replace_marks(*out, mk::SVM);
    }
    return r;
}

// Chooses the result when the item or field could not be had: C, I, O and V give back the original
// value, any other subcode an empty string.
static int PCodesGenerateTranslateErrorData(const TranslateData* t, const char* value, char** out) {
    char sub = (char)(t->subcode & ~0x20);
    *out = STRDUP(sub == 'C' || sub == 'I' || sub == 'O' || sub == 'V' ? value : "");
    return *out ? 0 : -1;
}

// A failed lookup is not an error to the caller; this returns -1 only when the substitute string
// cannot be allocated.
static int translate_with(int handle, const TranslateData* t, int vn, const char* value, char** out) {
    if (PCodesGenerateTranslateData(handle, t, vn, value, out) == 0) return 0;
    return PCodesGenerateTranslateErrorData(t, value, out);
}

static int PCodesProcessTranslate(const char* code, int vn, const char* value, const TranslateData* t, char** out) {
    PCodesData* d = PCodesDataInstance;
    const char* name = t->file_reference;
    // The dict flag is part of the key, so the dictionary and data parts of one file are opened,
    // cached and marked unopenable separately.
    if (ListFindElement(d->UnopenableFiles, name, t->dict)) return PCodesInvoke_CP_oconv(code, value, out);
    Element* e = ListFindElement(d->TranslateCache, name, t->dict);
    if (e) return translate_with(e->IntegerData, t, vn, value, out);
    int handle = -1;
    CPSTR level = _CP_mkstr(t->dict ? "dict" : "data"), n = _CP_mkstr(name);
    int opened = _CP_open(&handle, level, n) >= 0;
    _CP_str_free(level);
    _CP_str_free(n);
    if (!opened) {
        remember(d->UnopenableFiles, name, t->dict, 0);
        return PCodesInvoke_CP_oconv(code, value, out);
    }
    int r = translate_with(handle, t, vn, value, out);
    // Stored after the translation, because remember closes the handle when it cannot be cached.
    remember(d->TranslateCache, name, t->dict, handle);
    return r;
}

// ---- entry ----

static int starts_with(const char* upper, const char* word) { return strncmp(upper, word, strlen(word)) == 0; }

static int call_or_translate(const char* code, int vn, const char* value, char** out) {
    // A code the parser rejects, including one that merely begins with T, is still offered to the
    // output conversion.
    if (PCodesParseCode(code)) return PCodesInvoke_CP_oconv(code, value, out);
    TParserOutput* o = &PCodesDataInstance->ParserOutput;
    int r = o->ID == PC_TOKEN_CALL ? PCodesProcessCall(code, value, o->Data.Call.cataloged_subroutine, out)
                                   : PCodesProcessTranslate(code, vn, value, &o->Data.Translate, out);
    // Released only now because the name and translate data passed above point into ParserOutput.
    // Cache entries keep their own copy of the name.
    forget_parse();
    return r;
}

// On success the caller owns *result and frees it; on failure *result is not written. An F code
// works from the item and ignores value, yet value must still be non-null.
int PCodesProcess(const char* code, struct tagTeskFile*, CPSTR ItemId, CPSTR ItemBody, int ValueNumber,
                  const char* value, char** result) {
    if (!PCodesDataInstance || !code || !value || !result) return PCODES_FAILED;
    char* upper = (char*)MALLOC(strlen(code) + 1);
    if (!upper) return PCODES_FAILED;
    // The upper-case copy serves only to choose the branch; the code is passed on in its original
    // case.
    ConvertStringToUpperCase(code, upper);
    char* out = nullptr;
    int r;
    if (upper[0] == 'F') r = f_code(code, ItemId ? ItemId : _CP_str_null, ItemBody ? ItemBody : _CP_str_null,
                                     ValueNumber, &out);
    else if (upper[0] == 'T' || starts_with(upper, "CALL")) r = call_or_translate(code, ValueNumber, value, &out);
    else r = PCodesInvoke_CP_oconv(code, value, &out);
    free(upper);
    if (r != 0) {
        free(out);
        return PCODES_FAILED;
    }
    *result = out;
    return 0;
}

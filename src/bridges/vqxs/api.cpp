// VQXS client API: the host functions BASIC calls through px_bi_vqxs, the handle table behind
// the handles they hand out, expressions and their variables. The top of the client: nothing
// below it calls in here.
//
// Handles: a token holds a slot index and the slot's generation count; closing a handle bumps the
// generation, so a closed or forged token is refused and nothing behind it is touched. Closing a
// connection closes its expression, and closing an expression its sequences, with their handles.
#include "bridges/vqxs/internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Takes one element out by its data, whatever its place.
void list_remove_data(linked_list* l, void* data) {
    if (!l) return;
    list_element* prev = nullptr;
    for (list_element* e = l->pHead; e; prev = e, e = e->pNext) {
        if (e->pData == data) {
            void* d;
            List_removeList(l, prev, &d);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Handle table

enum HandleType { NO_HANDLE = 0, CONNECTION_HANDLE = 1, EXPRESSION_HANDLE = 2, SEQUENCE_HANDLE = 3 };
enum { HANDLE_SLOTS = 1024 };

struct handle_slot {
    uint32_t generation;
    int type;  // NO_HANDLE while free
    void* object;
};
handle_slot handles[HANDLE_SLOTS];

constexpr int GENERATION_SHIFT = 32;
constexpr uint64_t INDEX_MASK = 0xFFFFFFFFu;

// A token is never 0: the index part is the slot number plus one.
uint64_t handle_alloc(int type, void* object) {
    for (uint32_t i = 0; i < HANDLE_SLOTS; i++) {
        handle_slot& s = handles[i];
        if (s.type != NO_HANDLE) continue;
        if (s.generation == 0) s.generation = 1;
        s.type = type;
        s.object = object;
        return (uint64_t)s.generation << GENERATION_SHIFT | (i + 1);
    }
    return 0;
}

handle_slot* handle_slot_of(uint64_t token) {
    uint64_t index = token & INDEX_MASK;
    if (index == 0 || index > HANDLE_SLOTS) return nullptr;
    handle_slot* s = &handles[index - 1];
    if (s->type == NO_HANDLE || s->generation != (uint32_t)(token >> GENERATION_SHIFT)) return nullptr;
    return s;
}

// The handle's type, NO_HANDLE for a token that names no live handle.
int handle_type(uint64_t token) {
    handle_slot* s = handle_slot_of(token);
    return s ? s->type : NO_HANDLE;
}

void* handle_object(uint64_t token, int type) {
    handle_slot* s = handle_slot_of(token);
    return s && s->type == type ? s->object : nullptr;
}

void handle_free(uint64_t token) {
    handle_slot* s = handle_slot_of(token);
    if (!s) return;
    s->type = NO_HANDLE;
    s->object = nullptr;
    if (++s->generation == 0) s->generation = 1;
}

// Integer outputs fill the whole 64-bit variable word.
void store_int(uint64_t* word, int64_t v) {
    if (word) *word = (uint64_t)v;
}
void store_ptr(uint64_t* word, const void* p) {
    if (word) *word = (uint64_t)(uintptr_t)p;
}

int fail(int code, const char* text) {
    logError(code, text);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Expressions, variables and sequences

void vqxs_free_variable(void* p) {
    vqxs_query_variable* v = (vqxs_query_variable*)p;
    if (!v) return;
    free(v->pName);
    free(v->pValue);
    free(v->pType);
    free(v);
}

vqxs_query_variable* vqxs_get_variable(linked_list* l, const char* name) {
    for (list_element* e = l->pHead; e; e = e->pNext) {
        vqxs_query_variable* v = (vqxs_query_variable*)e->pData;
        if (strcmp(v->pName, name) == 0) return v;
    }
    return nullptr;
}

const char* vqxs_get_variable_type(int64_t type) {
    static const char* const names[] = {
        "xs:int",    "xs:integer", "xs:float",    "xs:double", "xs:long",          "xs:short",
        "xs:byte",   "xs:boolean", "xs:string",   "attribute()", "comment()",      "document-node()",
        "element()", "node()",     "processing-instruction()", "text()",
    };
    constexpr int64_t count = sizeof names / sizeof names[0];
    return type >= 1 && type <= count ? names[type - 1] : "item()";
}

// A sequence's reply is read to its end before the sequence goes: requests and replies share one
// socket, and a later reply read behind an unread one would be decoded from the wrong bytes.
void close_results(vqxs_result_sequence* r) {
    px_unlend(r->lent);
    MessageInputStream_clearStream(r->pUM);
    handle_free(r->handle);
    ResultSequence_release(r);
}

// Earlier executions' replies are read to their end before the next request goes out.
void drain_results(vqxs_query_expression* e) {
    if (!e->pResults) return;
    for (list_element* el = e->pResults->pHead; el; el = el->pNext)
        MessageInputStream_clearStream(((vqxs_result_sequence*)el->pData)->pUM);
}

void clear_expression_messages(vqxs_query_expression* e) {
    e->nErrorCode = 0;
    e->nWarningCode = 0;
    free(e->pErrorMsg);
    free(e->pWarningMsg);
    e->pErrorMsg = nullptr;
    e->pWarningMsg = nullptr;
}

void vqxs_close_expression(vqxs_query_expression* e) {
    if (e->pResults) {
        void* r;
        while (List_removeList(e->pResults, nullptr, &r) == 0) close_results((vqxs_result_sequence*)r);
        List_deleteList(e->pResults);
    }
    List_deleteList(e->pVariables);
    if (e->pConnection) {
        e->pConnection->expressionCount--;
        e->pConnection->pExpression = nullptr;
    }
    handle_free(e->handle);
    clear_expression_messages(e);
    free(e->query);
    free(e);
}

void vqxs_close_connection(vqxs_connection* c) {
    if (c->pExpression) vqxs_close_expression(c->pExpression);
    SessionRequest_writeSessionRequest(c, vqxs_wire::LOGOFF_OPERATION);
    vqxs_release_connection(c);
}

// A new variable is made with its name, then given a type and value; 0 or -1.
int set_variable(vqxs_query_variable* v, const char* value, int64_t type) {
    char* t = vqxs_strdup(vqxs_get_variable_type(type));
    if (!t) return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to allocate variable type memory.");
    free(v->pType);
    v->pType = t;
    char* val = nullptr;
    if (value && *value && !(val = vqxs_strdup(value)))
        return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to allocate variable value memory.");
    free(v->pValue);
    v->pValue = val;
    return 0;
}

// The work unit asks for the query type's request kind.
int request_type_of(const vqxs_query_expression* e) {
    if (strcmp(e->queryType, "prepared-query") == 0) return vqxs_wire::PREPARED_STATEMENT_REQUEST;
    if (strcmp(e->queryType, "callable-query") == 0) return vqxs_wire::STORED_PROCEDURE_REQUEST;
    return vqxs_wire::STANDARD_QUERY_REQUEST;
}

// Transaction settings, then the work unit. Failures are recorded; they surface at the first
// vqxs_next_item, which reads the reply.
void send_query(vqxs_query_expression* e) {
    vqxs_connection* c = e->pConnection;
    vqxs_request* r = c->pRequest;
    r->transactionIsolationLevel = c->transactionIsolationLevel;
    r->autoCommit = c->autoCommit;
    r->autoRollback = c->autoRollback;
    r->cci = c->cci;
    r->requestType = vqxs_wire::SESSION_REQUEST;
    r->operationType = vqxs_wire::TXN_PARAMS_OPERATION;
    SessionRequest_prepareAndSendByteBuffer(r);
    SessionResponse_readTxnParamsResponse(r);
    r->requestType = request_type_of(e);
    snprintf(r->function, sizeof r->function, "query");
    snprintf(r->sessionId, sizeof r->sessionId, "%s", e->sessionId);
    r->query = e->query;
    WorkUnitRequest_prepareAndSendByteBuffer(e);
    r->query = nullptr;
}

int report(int code, const char* msg, uint64_t* code_out, uint64_t* message_out) {
    store_int(code_out, code);
    if (!message_out) return 0;
    store_ptr(message_out, nullptr);
    if (msg && *msg) {
        char* copy = vqxs_strdup(msg);
        if (!copy) return -1;
        store_ptr(message_out, copy);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Host functions

int vqxs_connect(uint64_t* handle_out, const char* url) {
    store_int(handle_out, 0);
    logError(0, "");
    if (!handle_out) return fail(vqxs_err::BAD_HANDLE, "vqxs_connect: no handle variable.");
    vqxs_connection* c = vqxs_open(url ? url : "");
    if (!c) return -1;
    if (establishOperation(c) != 0) {
        vqxs_release_connection(c);
        return -1;
    }
    uint64_t h = handle_alloc(CONNECTION_HANDLE, c);
    if (!h) {
        SessionRequest_writeSessionRequest(c, vqxs_wire::LOGOFF_OPERATION);
        vqxs_release_connection(c);
        return fail(vqxs_err::NO_MEMORY, "vqxs_connect: Unable to allocate VQXS_HANDLE memory.");
    }
    *handle_out = h;
    return 0;
}

int vqxs_close(uint64_t handle) {
    handle_slot* s = handle_slot_of(handle);
    if (!s) return fail(vqxs_err::BAD_HANDLE, "vqxs_close: Invalid VQXS_HANDLE.");
    switch (s->type) {
        case CONNECTION_HANDLE:
            vqxs_close_connection((vqxs_connection*)s->object);
            handle_free(handle);
            return 0;
        case EXPRESSION_HANDLE:
            vqxs_close_expression((vqxs_query_expression*)s->object);
            return 0;
        case SEQUENCE_HANDLE: {
            vqxs_result_sequence* r = (vqxs_result_sequence*)s->object;
            list_remove_data(r->pExpression->pResults, r);
            close_results(r);
            return 0;
        }
    }
    return fail(vqxs_err::BAD_HANDLE, "vqxs_close: unknown VQXS_HANDLE type.");
}

int vqxs_create_expression(uint64_t connection, uint64_t* expression_out, const char* xquery) {
    if (connection == 0) return fail(vqxs_err::BAD_HANDLE, "vqxs_create_expression: VQXS_HANDLE is null.");
    if (handle_type(connection) != CONNECTION_HANDLE)
        return fail(vqxs_err::BAD_HANDLE, "vqxs_create_expression: invalid VQXS_HANDLE.");
    vqxs_connection* c = (vqxs_connection*)handle_object(connection, CONNECTION_HANDLE);
    if (!c) return fail(vqxs_err::BAD_HANDLE, "vqxs_create_expression: invalid connection handle.");
    if (c->expressionCount != 0) return fail(vqxs_err::BAD_HANDLE, "vqxs_create_expression: connection is in use.");
    vqxs_query_expression* e = (vqxs_query_expression*)calloc(1, sizeof(vqxs_query_expression));
    if (e) e->query = vqxs_strdup(xquery ? xquery : "");
    if (!e || !e->query) {
        free(e);
        return fail(vqxs_err::NO_MEMORY, "vqxs_create_expression: Unable to allocate memory for query.");
    }
    snprintf(e->queryType, sizeof e->queryType, "query");
    snprintf(e->sessionId, sizeof e->sessionId, "%s", c->sessionId);
    e->pConnection = c;
    e->handle = handle_alloc(EXPRESSION_HANDLE, e);
    if (!e->handle) {
        free(e->query);
        free(e);
        return fail(vqxs_err::BAD_HANDLE, "vqxs_create_expression: Unable to allocate VQXS_HANDLE memory.");
    }
    c->expressionCount = 1;
    c->pExpression = e;
    store_int(expression_out, (int64_t)e->handle);
    return 0;
}

int vqxs_bind_variable(uint64_t expression, const char* name, const char* value, int64_t type) {
    if (expression == 0) return fail(vqxs_err::BAD_HANDLE, "vqxs_bind_variable: NULL expression handle.");
    vqxs_query_expression* e = (vqxs_query_expression*)handle_object(expression, EXPRESSION_HANDLE);
    if (!e) return fail(vqxs_err::BAD_HANDLE, "vqxs_bind_variable: invalid expression handle.");
    if (!name || !*name) return fail(vqxs_err::BAD_HANDLE, "vqxs_bind_variable variable name missing.");
    if (!e->pVariables && !(e->pVariables = List_createList(vqxs_free_variable)))
        return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to allocate variable list memory.");
    vqxs_query_variable* v = vqxs_get_variable(e->pVariables, name);
    if (v) return set_variable(v, value, type);
    v = (vqxs_query_variable*)calloc(1, sizeof(vqxs_query_variable));
    if (!v) return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to allocate variable memory.");
    if (!(v->pName = vqxs_strdup(name))) {
        free(v);
        return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to allocate variable name memory.");
    }
    if (set_variable(v, value, type) != 0) {
        vqxs_free_variable(v);
        return -1;
    }
    if (List_insertList(e->pVariables, nullptr, v) != 0) {
        vqxs_free_variable(v);
        return fail(vqxs_err::NO_MEMORY, "vqxs_bind_variable unable to add variable to list");
    }
    return 0;
}

int vqxs_execute(uint64_t expression, uint64_t* sequence_out) {
    vqxs_query_expression* e = (vqxs_query_expression*)handle_object(expression, EXPRESSION_HANDLE);
    if (!e) return fail(vqxs_err::BAD_HANDLE, "vqxs_execute: invalid VQXS_HANDLE.");
    if (!e->query || !*e->query) return fail(vqxs_err::BAD_HANDLE, "vqxs_execute: query is NULL.");
    clear_expression_messages(e);
    drain_results(e);
    send_query(e);
    vqxs_result_sequence* r = ResultSequence_create(e, e->pConnection);
    if (!r) return -1;
    r->handle = handle_alloc(SEQUENCE_HANDLE, r);
    if (!r->handle) {
        ResultSequence_release(r);
        return fail(vqxs_err::BAD_SEQUENCE, "vqxs_execute: Unable to allocate memory for VQXS_HANDLE.");
    }
    if ((!e->pResults && !(e->pResults = List_createList(nullptr))) ||
        List_insertList(e->pResults, nullptr, r) != 0) {
        close_results(r);
        return -1;
    }
    store_int(sequence_out, (int64_t)r->handle);
    return 0;
}

int vqxs_next_item(uint64_t sequence, uint64_t* text_out, uint64_t* kind_out) {
    vqxs_result_sequence* r = (vqxs_result_sequence*)handle_object(sequence, SEQUENCE_HANDLE);
    if (!r) return fail(vqxs_err::BAD_SEQUENCE, "vqxs_next_item: invalid VQXS_HANDLE.");
    // The last item's text is taken back from the program before the handler reuses its buffer.
    px_unlend(r->lent);
    r->lent = nullptr;
    vqxs_result_unmarshaller* u = r->pUM;
    int more = Unmarshaller_next(u);
    ResultHandler_reset(r->pRH);
    if (!more || u->m_length < 0) {
        store_ptr(text_out, nullptr);
        store_int(kind_out, vqxs_rec::ITEM_NONE);
        // A refused stream, or one that broke off, is a failure, not a clean end: the error state
        // already holds what went wrong.
        return u->m_isRefused || u->pMIS->m_failed ? -1 : 0;
    }
    Unmarshaller_processAll(u, r->pRH);
    const char* text = ResultHandler_getString(r->pRH);
    // A BASIC program reads the text through the string host functions, which reach only what is
    // lent to it; the text stays the sequence's.
    if (text && px_lend(text, strlen(text) + 1) != 0)
        return fail(vqxs_err::NO_MEMORY, "vqxs_next_item: no room to hand the item text to the program.");
    r->lent = text;
    store_ptr(text_out, text);
    store_int(kind_out, u->m_itemNodeKind);
    if (r->pExpression->nErrorCode != 0) return fail(vqxs_err::QUERY_FAILED, "Query execution failed");
    return 0;
}

int vqxs_get_error(uint64_t handle, uint64_t* code_out, uint64_t* message_out) {
    switch (handle_type(handle)) {
        case CONNECTION_HANDLE: {
            const vqxs_connection* c = (const vqxs_connection*)handle_object(handle, CONNECTION_HANDLE);
            return report(c->nErrorCode, c->pErrorMsg, code_out, message_out);
        }
        case EXPRESSION_HANDLE: {
            const vqxs_query_expression* e =
                (const vqxs_query_expression*)handle_object(handle, EXPRESSION_HANDLE);
            return report(e->nErrorCode, e->pErrorMsg, code_out, message_out);
        }
        case SEQUENCE_HANDLE: {
            const vqxs_result_sequence* r = (const vqxs_result_sequence*)handle_object(handle, SEQUENCE_HANDLE);
            return report(r->pExpression->nErrorCode, r->pExpression->pErrorMsg, code_out, message_out);
        }
    }
    return report(VQXS_API_ERROR_CODE, VQXS_API_ERROR_MSG, code_out, message_out);
}

int vqxs_get_warning(uint64_t handle, uint64_t* code_out, uint64_t* message_out) {
    if (handle == 0) return fail(vqxs_err::BAD_HANDLE, "vqxs_get_warning: expected expression handle is NULL.");
    const vqxs_query_expression* e = nullptr;
    if (handle_type(handle) == EXPRESSION_HANDLE)
        e = (const vqxs_query_expression*)handle_object(handle, EXPRESSION_HANDLE);
    else if (handle_type(handle) == SEQUENCE_HANDLE)
        e = ((const vqxs_result_sequence*)handle_object(handle, SEQUENCE_HANDLE))->pExpression;
    if (!e) return fail(vqxs_err::BAD_HANDLE, "vqxs_get_warning: handle is not an expression or result sequence.");
    return report(e->nWarningCode, e->pWarningMsg, code_out, message_out);
}

// ---------------------------------------------------------------------------------------------
// Host-function table: the caller's argument words arrive as separate arguments, in order, as the
// host calls every table's slots. A word that the function writes through or reads as text is
// first checked with the host's guard: BASIC may pass any number there, and only a variable's
// integer field or the program's own string (or the monitor's work area) may be touched. Zero
// stands for "none" where the function takes none. Each slot answers the 32-bit status
// zero-extended.

namespace {

uint64_t status(int rc) { return (uint32_t)rc; }
uint64_t* word_ptr(int64_t w) { return (uint64_t*)(uintptr_t)w; }
const char* text_ptr(int64_t w) { return (const char*)(uintptr_t)w; }
bool word_ok(int64_t w) { return w == 0 || px_ptr_ok(word_ptr(w), sizeof(uint64_t)); }
bool text_ok(int64_t w) { return w == 0 || px_str_ok(text_ptr(w)); }

int64_t refused(const char* fn) {
    logErrorF(vqxs_err::BAD_HANDLE, "%s: an argument is not a variable or a text of the program.", fn);
    return (int64_t)status(-1);
}

int64_t hf_connect(int64_t handle_var, int64_t url) {
    if (!handle_var || !word_ok(handle_var) || !text_ok(url)) return refused("vqxs_connect");
    return (int64_t)status(vqxs_connect(word_ptr(handle_var), text_ptr(url)));
}
int64_t hf_close(int64_t handle) { return (int64_t)status(vqxs_close((uint64_t)handle)); }
int64_t hf_create_expression(int64_t conn, int64_t expr_var, int64_t xquery) {
    if (!word_ok(expr_var) || !text_ok(xquery)) return refused("vqxs_create_expression");
    return (int64_t)status(vqxs_create_expression((uint64_t)conn, word_ptr(expr_var), text_ptr(xquery)));
}
int64_t hf_bind_variable(int64_t expr, int64_t name, int64_t value, int64_t type) {
    if (!text_ok(name) || !text_ok(value)) return refused("vqxs_bind_variable");
    return (int64_t)status(vqxs_bind_variable((uint64_t)expr, text_ptr(name), text_ptr(value), type));
}
int64_t hf_execute(int64_t expr, int64_t seq_var) {
    if (!word_ok(seq_var)) return refused("vqxs_execute");
    return (int64_t)status(vqxs_execute((uint64_t)expr, word_ptr(seq_var)));
}
int64_t hf_next_item(int64_t seq, int64_t text_var, int64_t kind_var) {
    if (!word_ok(text_var) || !word_ok(kind_var)) return refused("vqxs_next_item");
    return (int64_t)status(vqxs_next_item((uint64_t)seq, word_ptr(text_var), word_ptr(kind_var)));
}
// The program owns the message copy it is given: a block of its own, which the string host
// functions read and the free slot gives back. A copy that finds no block answers -1 and stores none.
int64_t give_message(int rc, uint64_t copy, int64_t msg_var) {
    if (!msg_var || (rc != 0 && !copy)) return (int64_t)status(rc);
    char* text = (char*)(uintptr_t)copy;
    char* given = text ? (char*)px_give(strlen(text) + 1) : nullptr;
    if (given) strcpy(given, text);
    free(text);
    store_ptr(word_ptr(msg_var), given);
    return (int64_t)status(text && !given ? -1 : rc);
}
int64_t hf_get_warning(int64_t handle, int64_t code_var, int64_t msg_var) {
    if (!word_ok(code_var) || !word_ok(msg_var)) return refused("vqxs_get_warning");
    uint64_t copy = 0;
    int rc = vqxs_get_warning((uint64_t)handle, word_ptr(code_var), msg_var ? &copy : nullptr);
    return give_message(rc, copy, msg_var);
}
int64_t hf_get_error(int64_t handle, int64_t code_var, int64_t msg_var) {
    if (!word_ok(code_var) || !word_ok(msg_var)) return refused("vqxs_get_error");
    uint64_t copy = 0;
    int rc = vqxs_get_error((uint64_t)handle, word_ptr(code_var), msg_var ? &copy : nullptr);
    return give_message(rc, copy, msg_var);
}

template <typename R, typename... T>
constexpr px_fn slot(R (*f)(T...)) { return reinterpret_cast<px_fn>(f); }

}  // namespace

const px_fn px_bi_vqxs[VQXS_TABLE_SLOTS] = {
    nullptr,          slot(hf_connect),     slot(hf_close),       slot(hf_create_expression),
    slot(hf_bind_variable), slot(hf_execute), slot(hf_next_item), slot(hf_get_warning),
    slot(hf_get_error),     nullptr,
};

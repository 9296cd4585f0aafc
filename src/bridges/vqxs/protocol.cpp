// VQXS protocol messages: the request header, the handshake, session and work-unit requests the
// client writes, and the replies it reads (handshake, session, transaction settings, query
// metadata, data header and footer).
//
// Writers send each field as it is formed and never roll a request back: a failed write is in the
// error state and the matching reader then fails. Readers stop at the first bad field with 1003
// and the text of that step; what is left of the reply stays unread.
#include "bridges/vqxs/internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace vqxs_wire;

namespace {

// Builds requests field by field on the connection and checks replies in the same manner.
// JCASpecificRequest_writeJCARequest and SessionRequest_writeSessionRequest send and then read the
// reply in one call, while the work unit is sent by one function and its reply read by others, so
// the caller must pair them. Reply parameters pass through the shared buffers c->name, c->type and
// c->val, which the next parameter overwrites. The client port id and session id taken from
// replies go into the headers of later requests.
constexpr int SESSION_ID_MAX = VQXS_FIELD_SIZE - 1;

// The length goes out twice, as an int and again as the short that writeUTF puts before the text:
// "cci" is 00 00 00 03, 00 03, 63 63 69.
void writeNamedField(vqxs_connection* c, const char* name) {
    int n = (int)strlen(name);
    writeInt(c, n);
    writeUTF(c, name, n);
}

void Request_writeProtocolHeader(vqxs_connection* c, int type) {
    writeUTF(c, PROTOCOL_PREFIX, (int)strlen(PROTOCOL_PREFIX));
    writeShort(c, PROTOCOL_MAJOR_VERSION);
    writeShort(c, PROTOCOL_MINOR_VERSION);
    writeByte(c, type);
}

// A present text is its short length followed by the text as UTF; an empty one the short -1.
void Request_writeStringData(vqxs_connection* c, const char* text) {
    int n = (int)strlen(text);
    if (n == 0) {
        writeShort(c, NULL_INDICATOR);
        return;
    }
    writeShort(c, n);
    writeUTF(c, text, n);
}

void Request_writeHeader(vqxs_connection* c, int type, const char* sessionId, int clientPortId) {
    Request_writeProtocolHeader(c, type);
    Request_writeStringData(c, sessionId);
    writeInt(c, clientPortId);
}

// Takes the length apart from the value so that a single char without a final zero can be sent.
// The 1 is the number of values. An empty value ends at NULL_INDICATOR, with no text and no end
// byte; the readers likewise expect neither after a length of 0 or less.
void SessionRequest_writeSessionParameterL(vqxs_connection* c, int id, const char* name, const char* value,
                                           int length) {
    writeByte(c, id);
    writeNamedField(c, name);
    writeInt(c, 1);
    writeInt(c, length > 0 ? length : NULL_INDICATOR);
    if (length > 0) {
        writeUTF(c, value, length);
        writeByte(c, END_OF_CHUNKS_INDICATOR);
    }
}

void SessionRequest_writeSessionParameter(vqxs_connection* c, int id, const char* name, const char* value) {
    SessionRequest_writeSessionParameterL(c, id, name, value, (int)strlen(value));
}

// Large values go in chunks of PARAM_CHUNK_SIZE, each followed by whether another follows.
void writeChunks(vqxs_connection* c, const char* bytes, int length) {
    // The test is > and not >=, so a value of exactly PARAM_CHUNK_SIZE goes as one final chunk,
    // and 2 * PARAM_CHUNK_SIZE + 1 bytes go as two full chunks and one of a single byte. Callers
    // skip empty values, so the last chunk is not empty.
    while (length > PARAM_CHUNK_SIZE) {
        writeUTF(c, bytes, PARAM_CHUNK_SIZE);
        writeByte(c, MORE_CHUNKS_INDICATOR);
        bytes += PARAM_CHUNK_SIZE;
        length -= PARAM_CHUNK_SIZE;
    }
    writeUTF(c, bytes, length);
    writeByte(c, END_OF_CHUNKS_INDICATOR);
}

// Unlike a session parameter, the id is a short and a type name comes before the value. The total
// length goes out as an int ahead of the chunks, which carry their own short lengths.
void WorkUnitRequest_writeWorkUnitStringParameter(vqxs_connection* c, int id, const char* name,
                                                  const char* value) {
    writeShort(c, id);
    writeNamedField(c, name);
    writeNamedField(c, "String");
    writeInt(c, 1);
    size_t n = strlen(value);
    writeInt(c, n > 0 ? (int)n : NULL_INDICATOR);
    if (n > 0) writeChunks(c, value, (int)n);
}

// The value is one raw byte: a count of 1, a length of 1, the byte and the end byte, without the
// short length that text chunks have.
void WorkUnitRequest_writeWorkUnitByteParameter(vqxs_connection* c, int id, const char* name, int value) {
    writeShort(c, id);
    writeNamedField(c, name);
    writeNamedField(c, "byte");
    writeInt(c, 1);
    writeInt(c, 1);
    writeByte(c, value);
    writeByte(c, END_OF_CHUNKS_INDICATOR);
}

// The value is split at value marks; each field goes with its length and, when not empty, chunks.
void WorkUnitRequest_writeVariable(vqxs_connection* c, int number, const vqxs_query_variable* v) {
    writeShort(c, number);
    writeNamedField(c, v->pName);
    writeNamedField(c, v->pType);
    // No value at all is a count of 0; an empty string is one field of length 0.
    if (!v->pValue) {
        writeInt(c, 0);
        return;
    }
    // There is one field more than there are marks, so x, mark, mark, y gives 3 fields, the middle
    // one empty. This count must agree with what the loop below sends.
    int count = 1;
    for (const char* p = v->pValue; *p; p++)
        if ((unsigned char)*p == VALUE_MARK) count++;
    writeInt(c, count);
    const char* field = v->pValue;
    for (;;) {
        const char* end = strchr(field, (char)VALUE_MARK);
        int n = end ? (int)(end - field) : (int)strlen(field);
        writeInt(c, n);
        if (n > 0) writeChunks(c, field, n);
        if (!end) break;
        field = end + 1;
    }
}

// Reads the reply header: 0 with the type, or -1.
int Response_readHeader(vqxs_connection* c, int* type) {
    // The request id is read to move past it and is not compared with anything. A failure gets no
    // text of its own here; the callers add theirs.
    int requestId;
    if (readInt(c, &requestId) != 4 || readByte(c, type) != 1) return -1;
    return 0;
}

int fail(const char* text) {
    logError(vqxs_err::PROTOCOL, text);
    return -1;
}

// The end of a value: byte 0 (END_OF_CHUNKS_INDICATOR) after its UTF. 0, or -1 with the byte read
// (or -1 when unreadable) in *found.
int readEndOfValue(vqxs_connection* c, int* found) {
    *found = -1;
    // readByte stores 0 to 255 and leaves *found alone on failure, so -1 cannot be confused with a
    // byte from the wire. Any byte but the end marker fails, which limits a reply value to a
    // single chunk.
    if (readByte(c, found) != 1) return -1;
    return *found == END_OF_CHUNKS_INDICATOR ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake

namespace {

// Reads one parameter after its id: name, a value count that must be 1, value length, then value
// and end byte if that length is above 0. The int lengths are tested for sign only; how many bytes
// are read comes from the short inside readUTF.
int JCASpecificResponse_readParameter(vqxs_connection* c) {
    int n;
    if (readInt(c, &n) != 4) return fail("readJCAResponse: read name length error.");
    if (n <= 0) return fail("readJCAResponse: name length error.");
    if (readUTF(c, &c->name) < 0) return fail("readJCAResponse: readUTF name error.");
    int count;
    if (readInt(c, &count) != 4 || count != 1) return fail("readJCAResponse: name length error");
    if (readInt(c, &n) != 4) return fail("readJCAResponse: read val length error");
    // With no value on the wire nothing else would clear c->val, and the previous parameter's text
    // would be stored under this name.
    c->val.cbuffer[0] = 0;
    c->val.size = 0;
    if (n > 0) {
        if (readUTF(c, &c->val) < 0) return -1;
        int b;
        if (readEndOfValue(c, &b) != 0) {
            if (b < 0) return fail("readJCAResponse: Error reading end of data");
            logErrorF(vqxs_err::PROTOCOL,
                      "readJCAResponse: End of the stream expected for response ID [%d]. Found byte data [%d].",
                      JCA_SPECIFIC_RESPONSE, b);
            return -1;
        }
    }
    if (putValue(c->pParameters, c->name.cbuffer, strlen(c->name.cbuffer), c->val.cbuffer,
                 strlen(c->val.cbuffer)) != 0)
        return -1;
    // The port the server reports becomes the client port id that later request headers carry;
    // atoi gives 0 for text that does not start with a number.
    if (strcmp(c->name.cbuffer, "port") == 0) c->clientPortId = atoi(c->val.cbuffer);
    return 0;
}

// Checks that the reply echoes the operation, then reads parameters until END_OF_LIST_INDICATOR,
// which stands where the next id would be. Other ids are not used; a parameter is known by its
// name.
int JCASpecificResponse_readJCAResponse(vqxs_connection* c, int operation) {
    int type;
    if (Response_readHeader(c, &type) != 0) return fail("read header error in JCASpecificResponse_readJCAResponse");
    if (type == EXCEPTION_RESPONSE) return fail("EXCEPTION_RESPONSE in JCASpecificResponse_readJCAResponse");
    if (type == WARNING_RESPONSE) return fail("WARNING_RESPONSE in JCASpecificResponse_readJCAResponse");
    if (type != JCA_SPECIFIC_RESPONSE) return fail("Unrecognized response in JCASpecificResponse_readJCAResponse");
    int op;
    if (readByte(c, &op) != 1) return fail("readJCAResponse: read operationType failed");
    if (op != operation)
        return fail("readJCAResponse: Unexpected operation type in JCASpecificResponse_readJCAResponse");
    c->name.cbuffer[0] = 0;
    for (;;) {
        int id;
        if (readByte(c, &id) != 1) return fail("readJCAResponse: read paramId failed.");
        if (id != END_OF_LIST_INDICATOR) {
            if (JCASpecificResponse_readParameter(c) != 0) return -1;
            continue;
        }
        int eos;
        if (readByte(c, &eos) != 1) return fail("readJCAResponse: error reading end-of-stream indicator.");
        if (eos == END_OF_STREAM_INDICATOR) return 0;
        logErrorF(vqxs_err::PROTOCOL, "Unknown response parameter [%s] in response ID [%d].", c->name.cbuffer,
                  JCA_SPECIFIC_RESPONSE);
        return -1;
    }
}

}  // namespace

// Sends one handshake step and waits for its reply. The connection's settings are first copied
// into the request. The operation and the credentials are checked before the first write, so when
// a check fails nothing has been sent.
int JCASpecificRequest_writeJCARequest(vqxs_connection* c, int operation) {
    vqxs_request* r = c->pRequest;
    r->transactionIsolationLevel = c->transactionIsolationLevel;
    r->autoCommit = c->autoCommit;
    r->autoRollback = c->autoRollback;
    r->cci = c->cci;
    r->clientPortId = c->clientPortId;
    r->requestType = JCA_SPECIFIC_REQUEST;
    r->operationType = operation;
    if (operation == JCA_CREDENTIALS) {
        if (!*getValue(c->pParameters, "user")) return logError(vqxs_err::NO_USER, "required user-name parameter is missing"), -1;
        if (!*getValue(c->pParameters, "pass"))
            return logError(vqxs_err::NO_PASSWORD, "required password parameters is missing"), -1;
    } else if (operation != JCA_FIRST_HANDSHAKE && operation != JCA_SECOND_HANDSHAKE) {
        return fail("UNKNOWN JCA OPERATION");
    }
    Request_writeHeader(c, JCA_SPECIFIC_REQUEST, r->sessionId, r->clientPortId);
    writeByte(c, operation);
    int id = 1;
    // An empty value is left out and does not use up an id: without a remote port, remote-host
    // goes as 1 rather than 2.
    auto param = [&](const char* name, const char* value) {
        if (*value) SessionRequest_writeSessionParameter(c, id++, name, value);
    };
    if (operation == JCA_CREDENTIALS) {
        param("user-name", getValue(c->pParameters, "user"));
        param("password", getValue(c->pParameters, "pass"));
        param("default-database", getValue(c->pParameters, "default-database"));
    } else {
        param("remote-port", c->remotePort);
        param("remote-host", c->remoteHost);
        if (operation == JCA_FIRST_HANDSHAKE) param("local-port", "-1");
    }
    writeByte(c, END_OF_LIST_INDICATOR);
    writeByte(c, END_OF_STREAM_INDICATOR);
    if (JCASpecificResponse_readJCAResponse(c, operation) != 0)
        return fail("JCASpecificResponse_readJCAResponse failed");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Session requests

void SessionRequest_prepareAndSendByteBuffer(vqxs_request* r) {
    // Writes the whole request but reads no reply. Operations other than logon and transaction
    // settings have no parameter list, so not even END_OF_LIST_INDICATOR is sent, and the end of
    // the stream follows the operation byte directly.
    vqxs_connection* c = r->pConnection;
    Request_writeHeader(c, SESSION_REQUEST, r->sessionId, c->clientPortId);
    writeByte(c, r->operationType);
    if (r->operationType == LOGON_OPERATION) {
        SessionRequest_writeSessionParameter(c, 1, "user-name", r->userName);
        SessionRequest_writeSessionParameter(c, 2, "password", r->userPwd);
        SessionRequest_writeSessionParameter(c, 3, "default-database", "");
        writeByte(c, END_OF_LIST_INDICATOR);
    } else if (r->operationType == TXN_PARAMS_OPERATION) {
        // These four settings are single characters, not strings, so their address goes with a
        // length of 1; strlen could run past them. The character itself goes out, so '1' travels
        // as 31 hex, whereas the work unit sends the number 1.
        SessionRequest_writeSessionParameterL(c, 1, "cci", &r->cci, 1);
        SessionRequest_writeSessionParameterL(c, 2, "auto-commit", &r->autoCommit, 1);
        SessionRequest_writeSessionParameterL(c, 3, "tx-isolation", &r->transactionIsolationLevel, 1);
        SessionRequest_writeSessionParameterL(c, 4, "auto-rollback", &r->autoRollback, 1);
        writeByte(c, END_OF_LIST_INDICATOR);
    }
    writeByte(c, END_OF_STREAM_INDICATOR);
}

namespace {

// Same layout as a handshake parameter, but session-id is the one name accepted. The name is
// checked after the value has been read.
int SessionResponse_readParameter(vqxs_connection* c) {
    int n;
    if (readInt(c, &n) != 4) return fail("readSessionResponse: read name error in readSessionResponse.");
    if (n <= 0) return fail("readSessionResponse: Invalid name length in readSessionResponse.");
    if (readUTF(c, &c->name) < 0) return -1;
    int count;
    if (readInt(c, &count) != 4) return fail("readSessionResponse: value count read error in readSessionResponse.");
    if (count != 1) {
        logErrorF(vqxs_err::PROTOCOL,
                  "readSessionResponse: One value expected in response for argument [%s] in response ID [%d].",
                  c->name.cbuffer, SESSION_RESPONSE);
        return -1;
    }
    if (readInt(c, &n) != 4) return fail("readSessionResponse: value length read error in readSessionResponse.");
    c->val.cbuffer[0] = 0;
    if (n > 0) {
        if (readUTF(c, &c->val) < 0) return -1;
        int b;
        if (readEndOfValue(c, &b) != 0) {
            if (b < 0) return fail("readSessionResponse: error reading end of data.");
            logErrorF(vqxs_err::PROTOCOL,
                      "readSessionResponse: End of data chunk expected in readSessionResponse [%s] in response ID [%d].",
                      c->name.cbuffer, SESSION_RESPONSE);
            return -1;
        }
    }
    if (strcmp(c->name.cbuffer, "session-id") != 0) {
        logErrorF(vqxs_err::PROTOCOL, "readSessionResponse: Unknown response parameter [%s] in response ID [%d].",
                  c->name.cbuffer, SESSION_RESPONSE);
        return -1;
    }
    // Cut to SESSION_ID_MAX characters, so the text and its zero take at most VQXS_FIELD_SIZE
    // bytes. The copy in the request is what the next handshake or session request puts in its
    // header.
    snprintf(c->sessionId, sizeof c->sessionId, "%.*s", SESSION_ID_MAX, c->val.cbuffer);
    snprintf(c->pRequest->sessionId, sizeof c->pRequest->sessionId, "%s", c->sessionId);
    return 0;
}

// The operation byte must echo the one sent. An empty parameter list also succeeds, and then the
// stored session id stays as it was.
int SessionResponse_readSessionResponse(vqxs_connection* c, int operation) {
    int type;
    if (Response_readHeader(c, &type) != 0) return fail("writeSessionRequest: read header error in session request");
    if (type == EXCEPTION_RESPONSE) return fail("writeSessionRequest: Exception response received in logon.");
    if (type == WARNING_RESPONSE) return fail("writeSessionRequest: Warning response received in logon.");
    if (type != SESSION_RESPONSE) return fail("readSessionResponse: Unexpected response received in logon");
    int op;
    if (readByte(c, &op) != 1) return fail("readSessionResponse: error reading operation id.");
    if (op != operation) return fail("readSessionResponse: Unexpected operation response received in logon.");
    c->name.cbuffer[0] = 0;
    for (;;) {
        int id;
        if (readByte(c, &id) != 1) return fail("readSessionResponse: error reading param id.");
        if (id != END_OF_LIST_INDICATOR) {
            if (SessionResponse_readParameter(c) != 0) return -1;
            continue;
        }
        int eos;
        if (readByte(c, &eos) != 1)
            return fail("readSessionResponse: error reading end-of-stream indicator in readSessionResponse.");
        if (eos == END_OF_STREAM_INDICATOR) return 0;
        logErrorF(vqxs_err::PROTOCOL, "readSessionResponse: Unknown response parameter [%s] in response ID [%d].",
                  c->name.cbuffer, SESSION_RESPONSE);
        return -1;
    }
}

// Accepts a reply without parameters: the operation byte must be followed directly by the two end
// markers. That is a header of five bytes and three more, 8 in all.
int SessionResponse_drainSessionResponse(vqxs_connection* c, int operation) {
    int type;
    if (Response_readHeader(c, &type) != 0) return fail("drainSessionResponse: read header error in drainSessionResponse.");
    if (type == EXCEPTION_RESPONSE) return fail("drainSessionResponse: EXCEPTION_RESPONSE in drainSessionResponse.");
    if (type == WARNING_RESPONSE) return fail("drainSessionResponse: WARNING_RESPONSE in drainSessionResponse.");
    if (type != SESSION_RESPONSE) return fail("drainSessionResponse: SESSION_RESPONSE in drainSessionResponse.");
    int b;
    if (readByte(c, &b) != 1 || b != operation)
        return fail("drainSessionResponse: unexpected operation type received in drainSessionResponse.");
    if (readByte(c, &b) != 1 || b != END_OF_LIST_INDICATOR)
        return fail("drainSessionResponse: missing end of paramater list indicator END_OF_LIST_INDICATOR.");
    if (readByte(c, &b) != 1 || b != END_OF_STREAM_INDICATOR)
        return fail("drainSessionResponse: missing end of stream indicator END_OF_STREAM_INDICATOR.");
    return 0;
}

}  // namespace

int SessionRequest_writeSessionRequest(vqxs_connection* c, int operation) {
    c->pRequest->operationType = operation;
    c->pRequest->requestType = SESSION_REQUEST;
    SessionRequest_prepareAndSendByteBuffer(c->pRequest);
    if (SessionResponse_readSessionResponse(c, operation) != 0)
        return fail("writeSessionRequest: readSessionResponse failed");
    return 0;
}

// Reads only; the request must have gone out before, through
// SessionRequest_prepareAndSendByteBuffer with operationType set to TXN_PARAMS_OPERATION.
int SessionResponse_readTxnParamsResponse(vqxs_request* r) {
    return SessionResponse_drainSessionResponse(r->pConnection, TXN_PARAMS_OPERATION);
}

// ---------------------------------------------------------------------------------------------
// Work unit

void WorkUnitRequest_prepareAndSendByteBuffer(vqxs_query_expression* e) {
    // Sends the query and reads nothing back. requestType must already be set in the connection's
    // request, and the session id comes from the expression, not from the request.
    vqxs_connection* c = e->pConnection;
    vqxs_request* r = c->pRequest;
    Request_writeHeader(c, r->requestType, e->sessionId, c->clientPortId);
    int number = 1;
    if (e->pVariables)
        for (list_element* el = e->pVariables->pHead; el; el = el->pNext)
            WorkUnitRequest_writeVariable(c, number++, (const vqxs_query_variable*)el->pData);
    writeShort(c, END_OF_VAR_INDICATOR);
    WorkUnitRequest_writeWorkUnitStringParameter(c, 1, "function", r->function);
    // The settings are kept as digit characters: '1' - '0' gives the byte 1.
    WorkUnitRequest_writeWorkUnitByteParameter(c, 2, "auto-commit", r->autoCommit - '0');
    WorkUnitRequest_writeWorkUnitByteParameter(c, 3, "tx-isolation", r->transactionIsolationLevel - '0');
    WorkUnitRequest_writeWorkUnitStringParameter(c, 4, "statement", r->query);
    WorkUnitRequest_writeWorkUnitByteParameter(c, 5, "cci", r->cci - '0');
    // Ids in this list are shorts, so the end marker is the short form, unlike the byte used in
    // session requests.
    writeShort(c, END_OF_LIST_INDICATOR_SHORT);
    writeShort(c, TRAILER_NONE);
    writeByte(c, END_OF_STREAM_INDICATOR);
}

// ---------------------------------------------------------------------------------------------
// Query reply

int ResultMetaDataResponse_setMetaData(linked_list* l, const char* key, const char* value) {
    // Adds a copied pair to the list. A null or empty text leaves its field null, as calloc set
    // it. The list owns the entry once the insert returns 0; until then a failure frees what was
    // built.
    metadata_entry* m = (metadata_entry*)calloc(1, sizeof(metadata_entry));
    if (!m) return logError(vqxs_err::NO_MEMORY, "setMetaData: unable to allocate memory."), -1;
    if (key && *key && !(m->key = vqxs_strdup(key))) {
        free(m);
        return logError(vqxs_err::NO_MEMORY, "setMetaData: unable to allocate memory for key."), -1;
    }
    if (value && *value && !(m->value = vqxs_strdup(value))) {
        ResultMetaDataResponse_deleteMetaDataEntry(m);
        return logError(vqxs_err::NO_MEMORY, "setMetaData: unable to allocate memory for value."), -1;
    }
    if (List_insertList(l, nullptr, m) != 0) {
        ResultMetaDataResponse_deleteMetaDataEntry(m);
        return logError(vqxs_err::NO_MEMORY, "setMetaData: unable to insert new metadata value."), -1;
    }
    return 0;
}

// Takes void* so that it can serve as the destroy function of the metadata list; a half-filled
// entry is fine since free accepts null.
void ResultMetaDataResponse_deleteMetaDataEntry(void* entry) {
    metadata_entry* m = (metadata_entry*)entry;
    if (!m) return;
    free(m->key);
    free(m->value);
    free(m);
}

void ResultMetaDataResponse_freeMetaData(void* entry) { ResultMetaDataResponse_deleteMetaDataEntry(entry); }

namespace {

bool is_metadata_name(const char* name) {
    static const char* const names[] = {"is-xml", "content-type", "statement-id", "request-id"};
    for (const char* n : names)
        if (strcmp(name, n) == 0) return true;
    return false;
}

// One metadata entry after its id. 0 or -1.
int readMetaDataEntry(vqxs_connection* c, linked_list* l) {
    // Order on the wire: name, type, value count, value length, value, end byte. Name and type
    // must have a positive length; a value length of 0 or less means no value, and the entry is
    // stored with a null one.
    int n;
    if (readInt(c, &n) != 4) return fail("readResultMetaData read name length error.");
    if (n <= 0) return fail("readResultMetaData name length error.");
    if (readUTF(c, &c->name) < 0) return fail("readResultMetaData readUTF name error");
    if (readInt(c, &n) != 4) return fail("readResultMetaData read type length error");
    if (n <= 0) return fail("readResultMetaData type length error");
    if (readUTF(c, &c->type) < 0) return fail("readResultMetaData read name error");
    int count;
    if (readInt(c, &count) != 4) return fail("readResultMetaData read value count error");
    if (readInt(c, &n) != 4) return fail("readResultMetaData read val length error");
    c->val.cbuffer[0] = 0;
    if (n > 0) {
        if (strcmp(c->type.cbuffer, "String") == 0) {
            if (readUTF(c, &c->val) < 0) return -1;
        } else if (strcmp(c->type.cbuffer, "boolean") == 0) {
            // A boolean is one raw byte with no text length before it; it is stored as the word
            // true or false because the list holds text.
            int b;
            if (readBoolean(c, &b) != 1) return -1;
            assignUTFBuffer(&c->val, b ? "true" : "false");
        } else {
            return fail("readResultMetaData invalid parameters");
        }
        int b;
        if (readEndOfValue(c, &b) != 0)
            return fail(b < 0 ? "readResultMetaData error reading EOC." : "readResultMetaData expected EOC missing.");
    }
    if (!is_metadata_name(c->name.cbuffer)) return fail("readResultMetaData unknown response parameter");
    if (ResultMetaDataResponse_setMetaData(l, c->name.cbuffer, c->val.cbuffer) != 0)
        return fail("readResultMetaData unable to set metadata for WARNING_RESPONSE_MSG");
    return 0;
}

}  // namespace

// Creates the list if *metadata is null and otherwise adds to the given one. The list stays with
// the caller, also after a failure, when it may hold the entries read so far.
int ResultMetaDataResponse_readResultMetaData(vqxs_connection* c, linked_list** metadata) {
    if (!*metadata && !(*metadata = List_createList(ResultMetaDataResponse_deleteMetaDataEntry)))
        return fail("readResultMetaData: Unable to allocate metadata object");
    linked_list* l = *metadata;
    int type;
    if (Response_readHeader(c, &type) != 0) return fail("readResultMetaData unexpected response.");
    if (type == EXCEPTION_RESPONSE) return fail("readResultMetaData exception response.");
    if (type == WARNING_RESPONSE) {
        // A warning replaces whatever the list held with one entry that has a key and no value,
        // and the call can still return 0. The body of the warning is left unread.
        List_clearList(l);
        l->destroy = ResultMetaDataResponse_deleteMetaDataEntry;
        return ResultMetaDataResponse_setMetaData(l, "WARNING_RESPONSE", nullptr);
    }
    if (type != QUERY_RESULT_META_DATA_RESPONSE) return fail("readResultMetaData unexpected response.");
    for (;;) {
        int id;
        if (readShort(c, &id) != 2) return fail("readResultMetaData error reading metadata id.");
        if (id == END_OF_LIST_INDICATOR_SHORT) break;
        if (readMetaDataEntry(c, l) != 0) return -1;
    }
    int eos;
    if (readByte(c, &eos) != 1) return fail("readResultMetaData error reading EOS.");
    if (eos != END_OF_STREAM_INDICATOR) return fail("readResultMetaData unexpected response while reading EOS.");
    return 0;
}

// A warning reply passes as data here. On success just the five header bytes are consumed, so the
// next read starts at the body.
int ResultDataResponse_readResultDataHeader(vqxs_connection* c) {
    int type;
    if (Response_readHeader(c, &type) != 0) return fail("readResultDataHeader error.");
    if (type == QUERY_RESULT_DATA_RESPONSE || type == WARNING_RESPONSE) return 0;
    if (type == EXCEPTION_RESPONSE) return fail("readResultDataHeader exception response.");
    return fail("readResultDataHeader unexpected response.");
}

// The body must have been consumed to its end before this call, since it takes the next two bytes
// as the footer.
int ResultDataResponse_readResultDataFooter(vqxs_connection* c) {
    int v;
    if (readShort(c, &v) != 2) return fail("readResultDataFooter read failed.");
    if (v != DATA_FOOTER) return fail("readResultDataFooter expected EOS missing.");
    return 0;
}

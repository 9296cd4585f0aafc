// VQXS client internals shared by its files: the records (connection, request, expression,
// variables, result sequence, decoder, input stream, name table, handlers, serializer), the wire
// constants, and the entries each file offers the others.
//
// Ownership (see README.md): a connection owns its request, parameter list, TLS objects and its
// one expression; an expression owns its variables and its result sequences; a sequence owns its
// decoder and handler chain; the decoder owns its input stream, window and name table.
#pragma once

#include "bridges/vqxs/vqxs.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct ssl_st;
struct ssl_ctx_st;

// ---------------------------------------------------------------------------------------------
// Error codes and the error state

namespace vqxs_err {
constexpr int NO_MEMORY = 1000;
constexpr int BAD_SEQUENCE = 1001;  // invalid result-sequence handle or missing internal object
constexpr int IO = 1002;            // socket, connect, TLS transfer, reconnect, logon
constexpr int PROTOCOL = 1003;      // unexpected or malformed reply, bad stream
constexpr int STREAM = 1004;        // result stream could not be processed
constexpr int NO_USER = 1005;
constexpr int NO_PASSWORD = 1006;
constexpr int BAD_HANDLE = 1007;    // invalid handle or type, missing name, connection in use
constexpr int QUERY_FAILED = 1008;  // error or warning records in the stream
constexpr int BAD_URL = 1009;
constexpr int TLS = 2000;
}  // namespace vqxs_err

void logError(int code, const char* text);
void logErrorF(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* vqxs_strdup(const char* s);
char* vqxs_strndup(const char* s, size_t n);

// ---------------------------------------------------------------------------------------------
// Wire constants

namespace vqxs_wire {
constexpr char PROTOCOL_PREFIX[] = "Quenmordax";
constexpr int PROTOCOL_MAJOR_VERSION = 1;
constexpr int PROTOCOL_MINOR_VERSION = 1;
constexpr int NULL_INDICATOR = -1;
constexpr int END_OF_STREAM_INDICATOR = 0xFF;
constexpr int END_OF_LIST_INDICATOR = 0;
constexpr int END_OF_LIST_INDICATOR_SHORT = 0;
constexpr int END_OF_VAR_INDICATOR = 0;
constexpr int END_OF_CHUNKS_INDICATOR = 0;
constexpr int MORE_CHUNKS_INDICATOR = 1;
constexpr int PARAM_CHUNK_SIZE = 16384;
constexpr int TRAILER_NONE = -1;
constexpr int DATA_FOOTER = -2;  // short 0xFFFE after the last data chunk
constexpr int END_OF_DATA = -1;  // chunk length after the last chunk
constexpr unsigned char VALUE_MARK = 0xFD;

enum RequestType {
    SESSION_REQUEST = 0,
    STANDARD_QUERY_REQUEST = 1,
    PREPARED_STATEMENT_REQUEST = 2,
    STORED_PROCEDURE_REQUEST = 3,
    ABORT_REQUEST = 4,
    JCA_SPECIFIC_REQUEST = 5,
    NOP_REQUEST = 6,
};
enum ResponseType {
    SESSION_RESPONSE = 0,
    QUERY_RESULT_META_DATA_RESPONSE = 1,
    QUERY_RESULT_DATA_RESPONSE = 2,
    WARNING_RESPONSE = 3,
    EXCEPTION_RESPONSE = 4,
    JCA_SPECIFIC_RESPONSE = 5,
};
// Session operations and handshake operations.
enum { LOGON_OPERATION = 0, LOGOFF_OPERATION = 1, TXN_PARAMS_OPERATION = 5 };
enum { JCA_CREDENTIALS = 0, JCA_FIRST_HANDSHAKE = 1, JCA_SECOND_HANDSHAKE = 2 };
}  // namespace vqxs_wire

// ---------------------------------------------------------------------------------------------
// Buffers (io.cpp)

struct ByteBuffer {
    int32_t size;      // bytes in use
    int32_t capacity;  // bytes allocated
    unsigned char* pBuffer;
};
typedef ByteBuffer BYTE_BUFFER;

enum { BYTE_BUFFER_STEP = 4096 };
ByteBuffer* ByteBuffer_create();
ByteBuffer* ByteBuffer_createL(int count);
void ByteBuffer_release(ByteBuffer* b);
void ByteBuffer_clear(ByteBuffer* b);
void ByteBuffer_reset(ByteBuffer* b);
int ByteBuffer_isFull(const ByteBuffer* b);
int ByteBuffer_ensureCapacity(ByteBuffer* b, int count);
int ByteBuffer_append(ByteBuffer* b, const void* bytes, int count);
int ByteBuffer_appendC(ByteBuffer* b, unsigned char c);
int ByteBuffer_assign(ByteBuffer* b, const void* bytes, int count);

enum { UTF_BUFFER_SIZE = 65536 };
struct utf_buffer {
    int16_t size;
    unsigned char ubuffer[UTF_BUFFER_SIZE];  // the bytes as read
    char cbuffer[UTF_BUFFER_SIZE];           // the same bytes with a NUL
};
typedef utf_buffer UTF_BUFFER;
void assignUTFBuffer(utf_buffer* u, const char* text);
int asciiToUTF(unsigned char c, unsigned char* out);

// ---------------------------------------------------------------------------------------------
// Lists (api.cpp)

struct list_element {
    void* pData;
    list_element* pNext;
};
struct linked_list {
    int32_t size;
    int (*match)(const void*, const void*);
    void (*destroy)(void*);
    list_element* pHead;
    list_element* pTail;
};
linked_list* List_createList(void (*destroy)(void*));
int List_insertList(linked_list* l, list_element* after, void* data);
int List_removeList(linked_list* l, list_element* after, void** data);
void List_clearList(linked_list* l);
void List_deleteList(linked_list* l);

// ---------------------------------------------------------------------------------------------
// Connection, request, expression (connection.cpp, api.cpp)

enum { VQXS_FIELD_SIZE = 128, VQXS_URL_SIZE = 4096 };
constexpr char DEFAULT_VQXS_PORT[] = "3408";

struct vqxs_connection;

struct vqxs_request {
    char transactionIsolationLevel, autoCommit, autoRollback, cci;
    int requestType;
    int operationType;
    char sessionId[VQXS_FIELD_SIZE];
    char userName[VQXS_CREDENTIAL_SIZE];
    char userPwd[VQXS_CREDENTIAL_SIZE];
    char function[32];
    // The query text of a work unit: borrowed from the expression, sent whole in chunks.
    const char* query;
    int socket;
    int32_t clientPortId;
    vqxs_connection* pConnection;
};
typedef vqxs_request VQXS_REQUEST;

struct vqxs_param {
    char* pKey;
    char* pVal;
};
typedef vqxs_param VQXS_PARAMETER;

struct vqxs_query_expression;

struct vqxs_connection {
    sockaddr_in server;
    int32_t clientPortId;
    int socket;
    char transactionIsolationLevel, autoCommit, autoRollback, cci;
    int localPort;
    char remotePort[VQXS_FIELD_SIZE];
    char remoteHost[VQXS_FIELD_SIZE];
    char sessionId[VQXS_FIELD_SIZE];
    char URL[VQXS_URL_SIZE];
    vqxs_request* pRequest;
    linked_list* pParameters;
    int expressionCount;
    vqxs_query_expression* pExpression;  // the one open expression, closed with the connection
    int nErrorCode;
    char* pErrorMsg;
    int isSSL;
    utf_buffer name, val, type;
    ssl_ctx_st* ctx;
    ssl_st* ssl;
};
typedef vqxs_connection VQXS_CONNECTION;

struct vqxs_query_variable {
    char* pName;
    char* pValue;  // null for an empty value
    char* pType;
};

struct vqxs_query_expression {
    char* query;  // the whole XQuery text
    char queryType[VQXS_FIELD_SIZE];
    char sessionId[VQXS_FIELD_SIZE];
    vqxs_connection* pConnection;
    linked_list* pResults;    // vqxs_result_sequence*, owned
    linked_list* pVariables;  // vqxs_query_variable*, owned
    int nErrorCode;
    char* pErrorMsg;
    int nWarningCode;
    char* pWarningMsg;
    uint64_t handle;  // its own handle token, dropped when it is closed with its connection
};
typedef vqxs_query_expression VQXS_EXPRESSION;

// Writes a line feed and the first length bytes of the text to standard output.
void logErrorL(const char* text, int length);

// connection.cpp
vqxs_connection* vqxs_open(const char* url);
int establishOperation(vqxs_connection* c);
int vqxs_reconnect(vqxs_connection* c);
void vqxs_release_connection(vqxs_connection* c);
const char* getValue(linked_list* params, const char* key);
int putValue(linked_list* params, const char* key, size_t klen, const char* val, size_t vlen);
void deleteParameter(void* p);

// ---------------------------------------------------------------------------------------------
// Socket transfer and field primitives (io.cpp)

int vqxs_read(vqxs_connection* c, void* buf, int count);
int vqxs_write(vqxs_connection* c, const void* bytes, int count);
int readByte(vqxs_connection* c, int* out);
int readBoolean(vqxs_connection* c, int* out);
int readShort(vqxs_connection* c, int* out);
int readInt(vqxs_connection* c, int* out);
int writeByte(vqxs_connection* c, int value);
int writeShort(vqxs_connection* c, int value);
int writeInt(vqxs_connection* c, int value);
int writeUTF(vqxs_connection* c, const void* bytes, int count);
int readUTF(vqxs_connection* c, utf_buffer* u);

// ---------------------------------------------------------------------------------------------
// Protocol messages (protocol.cpp)

struct metadata_entry {
    char* key;
    char* value;
    int isUTF;
};

int JCASpecificRequest_writeJCARequest(vqxs_connection* c, int operation);
int SessionRequest_writeSessionRequest(vqxs_connection* c, int operation);
void SessionRequest_prepareAndSendByteBuffer(vqxs_request* r);
int SessionResponse_readTxnParamsResponse(vqxs_request* r);
void WorkUnitRequest_prepareAndSendByteBuffer(vqxs_query_expression* e);
int ResultMetaDataResponse_readResultMetaData(vqxs_connection* c, linked_list** metadata);
int ResultDataResponse_readResultDataHeader(vqxs_connection* c);
int ResultDataResponse_readResultDataFooter(vqxs_connection* c);
int ResultMetaDataResponse_setMetaData(linked_list* l, const char* key, const char* value);
void ResultMetaDataResponse_deleteMetaDataEntry(void* entry);
// The same release under the name that metadata lists of other callers use.
void ResultMetaDataResponse_freeMetaData(void* entry);

// ---------------------------------------------------------------------------------------------
// Chunked input stream (io.cpp)

constexpr int32_t MIS_NO_PEEK = INT32_MIN;
constexpr int MIS_BAD_ARGUMENTS = -9999;

struct message_input_stream {
    int32_t m_dataLength;  // bytes left in the current chunk; END_OF_DATA after the marker
    int m_streamExhausted;
    int m_isClosed;
    int m_isCloseSocket;
    int m_failed;  // the reply broke off or was malformed: its end is a failure, not a clean end
    int32_t m_peekValue;
    int m_wasHeaderRead;
    int m_wasMetaDataRead;
    vqxs_connection* m_pConnection;
};
typedef message_input_stream MESSAGE_INPUT_STREAM;

struct vqxs_result_unmarshaller;
message_input_stream* MessageInputStream_create(vqxs_connection* c);
void MessageInputStream_release(message_input_stream* s);
int MessageInputStream_close(message_input_stream* s);
int MessageInputStream_readL(vqxs_result_unmarshaller* u, unsigned char* buf, int size, int length);
int MessageInputStream_readOL(vqxs_result_unmarshaller* u, unsigned char* buf, int size, int offset,
                              int length);
// One data byte (0..255), or -1 at the end; a looked-at byte is delivered first.
int MessageInputStream_read(vqxs_result_unmarshaller* u);
// 1 when a data byte remains (kept as the looked-at byte), else 0.
int MessageInputStream_isByteAvailable(vqxs_result_unmarshaller* u);
// Reads and drops the rest of the data and the footer; 0, or -1 (1004) when the reply broke off.
int MessageInputStream_clearStream(vqxs_result_unmarshaller* u);
int MessageInputStream_setExahusted(vqxs_result_unmarshaller* u);
// For a reply that carries several results: reads the next metadata reply (the rest of the current
// data is read and dropped first) and, when it has entries, that result's data header and first
// chunk length, so the stream delivers the new result's data. 0, or -1 (1004) when a part of the
// reply cannot be read; a reply that broke off before is not read on.
int MessageInputStream_updateMetaData(vqxs_result_unmarshaller* u);
enum { STREAM_DISCARD_SIZE = 4096 };

// ---------------------------------------------------------------------------------------------
// Name table and decoder (decoder.cpp)

struct NameTableEntry {
    int32_t id;
    char* pNamespaceURI;  // null when the stream gave none
    char* pLocalName;     // null when the stream gave none
};
typedef NameTableEntry NAMETABLE_ENTRY;
struct NameTable {
    linked_list* entries;  // newest first
};
typedef NameTable NAMETABLE;
NameTable* NameTable_create();
void NameTable_drop(NameTable* t);
int NameTable_add(NameTable* t, int id, const ByteBuffer* ns, const ByteBuffer* local);
// An entry with only a local name, given as bytes and a length (none or 0: no local name).
int NameTable_addC(NameTable* t, int id, const char* local, int len);
const char* NameTable_getLocalName(const NameTable* t, int id);

// Record kinds of the result stream: node kinds 0..20 and the other records.
namespace vqxs_rec {
enum NodeKind {
    XML_DECLARATION = 0, ELEMENT = 1, ATTRIBUTE = 2, TEXT = 3, CDATA = 4, ENTITY_REFERENCE = 5,
    ENTITY = 6, PROCESSING_INSTRUCTION = 7, COMMENT = 8, DOCUMENT = 9, DOCUMENT_TYPE = 10,
    DOCUMENT_FRAGMENT = 11, NOTATION = 12, NAMESPACE_ATTRIBUTE = 13, ELEMENT_TEXT = 14, ITEM = 15,
    ATOMIC_VALUE = 16, NODE = 17, BINARY = 18, WHITESPACE = 19, CONCRETE = 20,
};
constexpr int LAST_NODE_KIND = CONCRETE;
constexpr int ERROR_RECORD = 0x7FE9;
constexpr int WARNING_RECORD = 0x7FEA;
constexpr int NAME_ENTRY = 0x7FFD;
constexpr int ITEM_START = 0x7FFE;
constexpr int ITEM_MARKER = 0x7FFF;
constexpr int KIND_MASK = 0x7FFF;
constexpr int CONTINUED = 0x8000;  // a piece that more follow; for an element: nil
constexpr char PROTOCOL_HEADER[] = "QUENMORDAX";
constexpr int HEADER_SIZE = 14;
constexpr unsigned char HEADER_VERSION[4] = {0, 1, 0, 0};
constexpr int STREAM_BUFFER_SIZE = 4096;
constexpr int ITEM_NOT_STARTED = -2;
constexpr int ITEM_NONE = -1;
}  // namespace vqxs_rec

struct ResultHandler;

struct vqxs_result_unmarshaller {
    int m_offset;
    int m_length;  // -1 once the stream has ended
    int m_isValidated;
    int m_isRefused;  // the stream header was bad: the sequence has no items
    int m_isDone;
    int m_isStreamed;
    int m_instanceId;
    int m_itemNodeKind;
    int m_itemBaseType;
    int m_baseTypePending;  // the item's first node is being read: its annotation is the base type
    vqxs_query_expression* m_pQuery;
    ByteBuffer* m_pEncoding;
    ByteBuffer* m_pStream;
    ByteBuffer* m_pItemNodeName;  // local name or target of the item's first node, when set
    char* m_statementId;          // "statement-id" of the current result's metadata, when sent
    NameTable* m_pNameTable;
    linked_list* m_pResultMetaData;
    message_input_stream* pMIS;
};
typedef vqxs_result_unmarshaller VQXS_RESULT_UNMARSHALLER;

vqxs_result_unmarshaller* Unmarshaller_create(vqxs_query_expression* e, vqxs_connection* c);
void Unmarshaller_release(vqxs_result_unmarshaller* u);
int Unmarshaller_next(vqxs_result_unmarshaller* u);
// -1 or -2 while the item kind is -1 (none) or -2 (not started), else the first node's base type.
int Unmarshaller_getItemBaseType(const vqxs_result_unmarshaller* u);
void Unmarshaller_setBaseInstanceId(vqxs_result_unmarshaller* u, int id);
// The item's node name: from a name id of the name table (an unknown id empties it), or from bytes
// (none empties it). Cleared by Unmarshaller_next; both answer 0 or -1 (1000).
int Unmarshaller_setNodeName(vqxs_result_unmarshaller* u, int nameId);
int Unmarshaller_setNodeNameC(vqxs_result_unmarshaller* u, const ByteBuffer* name);
const ByteBuffer* Unmarshaller_getNodeName(const vqxs_result_unmarshaller* u);
// Two shorts of the stream as one int, the first the high half; 0, or -1 when the stream ended.
int sreadInt(vqxs_result_unmarshaller* u, int* v);
// Copies the bytes of src into dest (capacity bytes) and ends them with a NUL; a text longer than
// capacity - 1 is cut there. Answers the bytes copied, or -1 without a destination.
int Unmarshaller_copy(char* dest, int capacity, const ByteBuffer* src);
int Unmarshaller_processNext(vqxs_result_unmarshaller* u, ResultHandler* h);
// Looks at the start of the current item without consuming it (name-table entries before its first
// node are added to the table): sets the item kind, base type and node name, and answers the kind
// (-2 when no node starts the item, -1 when there is no item).
int Unmarshaller_getItemKind(vqxs_result_unmarshaller* u);
// The base type and node name of a first node of the given kind whose fields start at rel bytes
// past the read position; nothing is consumed. 0, or -1 when the stream ends inside the fields.
int Unmarshaller_readItemType(vqxs_result_unmarshaller* u, int kind, int rel);
// Makes sure the window holds the fixed fields of a first node of the given kind at rel bytes past
// the read position, keeping everything from the read position on. 0, or -1 (1003).
int Unmarshaller_ensureStreamForItemType(vqxs_result_unmarshaller* u, int kind, int rel);
// Moves to the next result of a reply that carries several: its metadata (and statement id), data
// header and stream header are read afresh. 1 when another result follows, 0 when none does,
// -1 (1004) when the reply cannot be read.
int Unmarshaller_readMetaDataAndSetStatementId(vqxs_result_unmarshaller* u);
void Unmarshaller_processAll(vqxs_result_unmarshaller* u, ResultHandler* h);

// ---------------------------------------------------------------------------------------------
// Serializer and encoder (serializer.cpp)

struct utf_encoder {
    char m_encoding[128];
};
typedef utf_encoder UTF_ENCODER;

struct open_element {
    const char* local;  // held by the name table; null: no end tag (empty or refused element)
    char* prefix;
};

// What a start tag still open needs to be closed with.
enum { NO_OPEN_TAG = 0, OPEN_TAG_CONTENT = 1, OPEN_TAG_EMPTY = 2 };

struct SerializationHandler {
    utf_encoder* m_encoder;
    int m_largestCharacter;
    int m_depth;
    int m_streaming;
    open_element* m_elements;  // stack of open elements, top at m_elementCount - 1
    int m_elementCount, m_elementCapacity;
    int m_needGT;
    int m_tagRefused;   // the open start tag was refused: its attributes are dropped too
    int m_pieceRefused;  // the attribute whose pieces arrive was refused
    int m_match;
    ByteBuffer* m_encoding;
    ByteBuffer* m_current;
    NameTable* m_names;
    int m_isXMLDeclWritten;
    int m_wasEncodingExplicit;
    ByteBuffer* m_charRefBuffer;  // bytes of a character cut at the end of a piece
    // Pull operations (pull.cpp): the decoder read from, the bytes written and not yet read.
    vqxs_result_unmarshaller* m_unmarshaller;
    ByteBuffer* m_buffer;
    int m_bufferOffset;
    int m_isDone, m_isAllMode, m_hasNext;
};
typedef SerializationHandler SERIALIZATION_HANDLER;

SerializationHandler* SerializationHandler_create();
void SerializationHandler_release(SerializationHandler* s);
// Empties the item's output and state and the bytes waiting for a pull reader.
void SerializationHandler_reset(SerializationHandler* s);
// The same for the next item of a pull reader, whose waiting bytes stay.
void SerializationHandler_resetItem(SerializationHandler* s);
// The buffer that holds a character cut at the end of a piece (made when missing; null: 1000).
ByteBuffer* SerializationHandler_getCharRefBuffer(SerializationHandler* s);
void SerializationHandler_setNameTable(SerializationHandler* s, NameTable* t);
int SerializationHandler_setEncodingCPI(SerializationHandler* s, const char* name, int len, int explicitly);
void SerializationHandler_storeDocument(SerializationHandler* s);
void SerializationHandler_storeXMLDeclaration(SerializationHandler* s, const ByteBuffer* version,
                                              const ByteBuffer* encoding, const ByteBuffer* standalone,
                                              const ByteBuffer* original);
void SerializationHandler_storeDocTypeDeclaration(SerializationHandler* s, const ByteBuffer* name,
                                                  const ByteBuffer* externalId, const ByteBuffer* decls,
                                                  int complete);
void SerializationHandler_storeElement(SerializationHandler* s, const ByteBuffer* prefix, int nameId,
                                       int depth, int annotation, int empty);
void SerializationHandler_storeAttribute(SerializationHandler* s, const ByteBuffer* prefix, int nameId,
                                         const ByteBuffer* value, int depth, int complete);
void SerializationHandler_storeNamespace(SerializationHandler* s, const ByteBuffer* prefix,
                                         const ByteBuffer* uri, int complete);
void SerializationHandler_storeText(SerializationHandler* s, const ByteBuffer* text, int depth, int complete);
void SerializationHandler_storeCData(SerializationHandler* s, const ByteBuffer* text, int depth, int complete);
void SerializationHandler_storeComment(SerializationHandler* s, const ByteBuffer* text, int depth,
                                       int complete);
void SerializationHandler_storePI(SerializationHandler* s, const ByteBuffer* target, const ByteBuffer* data,
                                  int depth, const ByteBuffer* whiteSpace, int complete);
void SerializationHandler_storeWhiteSpace(SerializationHandler* s, const ByteBuffer* text, int depth);
void SerializationHandler_storeTypedValue(SerializationHandler* s, const ByteBuffer* value);
void SerializationHandler_storeBinary(SerializationHandler* s, const unsigned char* data, int len, int depth);
void SerializationHandler_setComplete(SerializationHandler* s);
// Add a local name to the serializer's name table: 0, or -1 (1003 negative index or no name
// (1001 for the byte form's missing name), 1001 no name table, 1000).
int SerializationHandler_addName(SerializationHandler* s, int index, const char* name);
int SerializationHandler_addNameC(SerializationHandler* s, int index, const ByteBuffer* name);

// Output encoder writes for callers that read the bytes as a stream: both append to the primary
// buffer and put what lies beyond its room (Encoder_write: its capacity before the call;
// Encoder_writeCP: its fill before the call) into the secondary buffer (appended, or assigned).
// They answer that room, or the whole length when it fits; -1 (1001) on bad arguments.
int Encoder_write(ByteBuffer* primary, ByteBuffer* secondary, const ByteBuffer* bytes);
int Encoder_writeCP(ByteBuffer* primary, ByteBuffer* secondary, const unsigned char* bytes, int length);

// A stack kept in a list, its top at the head. stack_pop answers -1 when the stack is empty.
int stack_push(linked_list* stack, void* data);
int stack_pop(linked_list* stack, void** data);

// ---------------------------------------------------------------------------------------------
// Pull operations (pull.cpp): the serialized text of a decoder's items read as a byte stream.
//
// SerializationHandler_attach hands the serializer a decoder already moved to an item (one item is
// read); SerializationHandler_enableAllMode reads every item, moving the decoder to its first item
// unless calledNext says the caller did. A decoder given in all-items mode belongs to the
// serializer from then on: SerializationHandler_close releases it (call it before the release).

void SerializationHandler_attach(SerializationHandler* s, vqxs_result_unmarshaller* u);
void SerializationHandler_enableAllMode(SerializationHandler* s, int calledNext);
// Processes one record (moving on to the next item in all-items mode); 1, or 0 when done.
int SerializationHandler_next(SerializationHandler* s);
// The next byte (0..255), or -1 at the end (and 1001 without a buffer).
int SerializationHandler_read(SerializationHandler* s);
// Up to length bytes into array[offset..]; the count, or -1 at the end or on bad arguments (1001,
// 1003).
int SerializationHandler_readBuffer(SerializationHandler* s, unsigned char* array, int size, int offset,
                                    int length);
void SerializationHandler_close(SerializationHandler* s);

// ---------------------------------------------------------------------------------------------
// Result sequence and handlers (handler.cpp)

struct string_handler {
    SerializationHandler* pSERH;  // made at the first event
    const char* m_result;
    char* m_encoding;  // replaces the encoding of XML declarations when set
};
typedef string_handler STRING_HANDLER;

struct ResultHandler {
    string_handler* pSH;
};
typedef ResultHandler RESULT_HANDLER;

struct vqxs_result_sequence {
    vqxs_result_unmarshaller* pUM;
    ResultHandler* pRH;
    vqxs_query_expression* pExpression;
    uint64_t handle;  // its own handle token, dropped when its expression closes it
    const char* lent;  // the current item's text as lent to BASIC programs, taken back before it changes
};
typedef vqxs_result_sequence VQXS_RESULT_SEQUENCE;

vqxs_result_sequence* ResultSequence_create(vqxs_query_expression* e, vqxs_connection* c);
void ResultSequence_release(vqxs_result_sequence* r);
// Releases only the sequence's decoder (the sequence then has no items); the rest stays.
void releaseResultSequence(vqxs_result_sequence* r);
ResultHandler* ResultHandler_create();
void ResultHandler_release(ResultHandler* h);
void ResultHandler_reset(ResultHandler* h);
const char* ResultHandler_getString(ResultHandler* h);
void ResultHandler_setNameTable(ResultHandler* h, NameTable* t);
void ResultHandler_storeDocument(ResultHandler* h);
void ResultHandler_storeXMLDeclaration(ResultHandler* h, const ByteBuffer* version, const ByteBuffer* encoding,
                                       const ByteBuffer* standalone, const ByteBuffer* original);
void ResultHandler_storeDocTypeDeclaration(ResultHandler* h, const ByteBuffer* name, const ByteBuffer* externalId,
                                           const ByteBuffer* decls, int complete);
void ResultHandler_storeElement(ResultHandler* h, int instance, const ByteBuffer* prefix, int nameId, int depth,
                                int annotation, int empty);
void ResultHandler_storeAttribute(ResultHandler* h, int instance, const ByteBuffer* prefix, int nameId,
                                  const ByteBuffer* value, int depth, int annotation, int complete);
void ResultHandler_storeNamespace(ResultHandler* h, int instance, const ByteBuffer* prefix,
                                  const ByteBuffer* uri, int depth, int complete);
void ResultHandler_storeText(ResultHandler* h, int instance, const ByteBuffer* text, int depth, int complete);
void ResultHandler_storeCData(ResultHandler* h, int instance, const ByteBuffer* text, int depth, int complete);
void ResultHandler_storeComment(ResultHandler* h, int instance, const ByteBuffer* text, int depth, int complete);
void ResultHandler_storePI(ResultHandler* h, int instance, const ByteBuffer* target, const ByteBuffer* data,
                           int depth, const ByteBuffer* whiteSpace, int complete);
void ResultHandler_storeWhiteSpace(ResultHandler* h, int instance, const ByteBuffer* text, int depth,
                                   int complete);
void ResultHandler_storeTypedValue(ResultHandler* h, int instance, int type, const ByteBuffer* value);
void ResultHandler_storeBinary(ResultHandler* h, int instance, const unsigned char* data, int len, int depth);
void ResultHandler_setComplete(ResultHandler* h);
void ResultHandler_storeError(ResultHandler* h, const ByteBuffer* code, const ByteBuffer* message);
void ResultHandler_storeWarning(ResultHandler* h, const ByteBuffer* code, const ByteBuffer* message);

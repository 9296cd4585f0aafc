// VQXS client, the serializer read as a byte stream: a caller pulls the XML text of a decoder's
// items byte by byte or in blocks, and records are decoded only as the bytes are wanted.
//
// It stands above the decoder and the handlers: the decoder's events reach the serializer through
// a handler chain made on the stack for each record, whose string handler borrows the serializer.
// Each record's text moves from the serializer's output buffer to its pull buffer at once, so the
// pull buffer holds only bytes not yet read (it is emptied whenever the reader has caught up).
#include "bridges/vqxs/internal.h"

#include <string.h>

namespace {

// The output of the records processed so far goes to the reader's buffer.
void move_output(SerializationHandler* s) {
    if (s->m_bufferOffset >= s->m_buffer->size) {
        ByteBuffer_clear(s->m_buffer);
        s->m_bufferOffset = 0;
    }
    if (s->m_current->size > 0) ByteBuffer_append(s->m_buffer, s->m_current->pBuffer, s->m_current->size);
    ByteBuffer_clear(s->m_current);
}

int waiting(const SerializationHandler* s) { return s->m_buffer->size - s->m_bufferOffset; }

// One record of the current item; at its end, in all-items mode, on to the next item.
int process_record(SerializationHandler* s) {
    string_handler sh = {s, nullptr, nullptr};
    ResultHandler h = {&sh};
    vqxs_result_unmarshaller* u = s->m_unmarshaller;
    while (!Unmarshaller_processNext(u, &h)) {
        move_output(s);
        if (!s->m_isAllMode || !(s->m_hasNext = Unmarshaller_next(u))) {
            s->m_hasNext = 0;
            s->m_isDone = 1;
            return 0;
        }
        SerializationHandler_resetItem(s);
    }
    move_output(s);
    return 1;
}

}  // namespace

void SerializationHandler_attach(SerializationHandler* s, vqxs_result_unmarshaller* u) {
    SerializationHandler_reset(s);
    s->m_unmarshaller = u;
    s->m_isAllMode = 0;
    s->m_hasNext = u != nullptr;
}

void SerializationHandler_enableAllMode(SerializationHandler* s, int calledNext) {
    s->m_isAllMode = 1;
    vqxs_result_unmarshaller* u = s->m_unmarshaller;
    if (!u)
        s->m_hasNext = 0;
    else if (!calledNext)
        s->m_hasNext = Unmarshaller_next(u);
    else  // the caller's Unmarshaller_next found no item when it refused the stream or ended it
        s->m_hasNext = !u->m_isRefused && u->m_length >= 0;
    if (!s->m_hasNext) s->m_isDone = 1;
}

int SerializationHandler_next(SerializationHandler* s) {
    if (!s->m_unmarshaller || !s->m_hasNext || s->m_isDone) {
        s->m_isDone = 1;
        return 0;
    }
    return process_record(s);
}

int SerializationHandler_read(SerializationHandler* s) {
    if (!s->m_buffer) return logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_read buffer is null."), -1;
    while (waiting(s) == 0 && SerializationHandler_next(s)) {
    }
    if (waiting(s) == 0) return -1;
    return s->m_buffer->pBuffer[s->m_bufferOffset++];
}

int SerializationHandler_readBuffer(SerializationHandler* s, unsigned char* array, int size, int offset,
                                    int length) {
    if (!array) return logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_readBuffer: buffer is null."), -1;
    if (offset < 0 || length < 0 || (int64_t)offset + length > size)
        return logError(vqxs_err::PROTOCOL, "SerializationHandler_readBuffer: offset and length out of bounds."), -1;
    if (!s->m_buffer) return logError(vqxs_err::BAD_SEQUENCE, "SerializationHandler_readBuffer: m_buffer is null."), -1;
    int done = 0;
    for (;;) {
        int n = waiting(s) < length - done ? waiting(s) : length - done;
        if (n > 0) memcpy(array + offset + done, s->m_buffer->pBuffer + s->m_bufferOffset, (size_t)n);
        s->m_bufferOffset += n;
        done += n;
        if (done == length || !SerializationHandler_next(s)) break;
    }
    return done > 0 || length == 0 ? done : -1;
}

void SerializationHandler_close(SerializationHandler* s) {
    if (s->m_isAllMode) Unmarshaller_release(s->m_unmarshaller);
    s->m_unmarshaller = nullptr;
    s->m_hasNext = 0;
    s->m_isDone = 1;
}

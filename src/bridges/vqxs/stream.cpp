// VQXS client, the chunked input stream of a query reply: the metadata reply, the data header,
// the chunks and the footer, read through the protocol's response readers. A failed or
// malformed read exhausts the stream and marks it failed; nothing after it is trusted.
#include "bridges/vqxs/internal.h"

#include <stdlib.h>

message_input_stream* MessageInputStream_create(vqxs_connection* c) {
    message_input_stream* s = (message_input_stream*)calloc(1, sizeof(message_input_stream));
    if (!s) {
        logError(vqxs_err::NO_MEMORY, "MessageInputStream_create: Unable to allocate MESSAGE_INPUT_STREAM.");
        return nullptr;
    }
    s->m_peekValue = MIS_NO_PEEK;
    s->m_pConnection = c;
    return s;
}

void MessageInputStream_release(message_input_stream* s) { free(s); }

int MessageInputStream_close(message_input_stream*) { return 0; }

namespace {

// Reads the data footer after the end marker; the stream is exhausted in any case.
void read_data_footer(message_input_stream* s) {
    if (ResultDataResponse_readResultDataFooter(s->m_pConnection) != 0)
    {
        logError(vqxs_err::STREAM, "MessageInputStream_readDataFooter read failed.");
        s->m_failed = 1;
    }
    s->m_streamExhausted = 1;
}

// The next chunk length, passing over empty chunks; a failed read exhausts the stream.
// Answers 0 or -1.
int read_chunk_length(message_input_stream* s) {
    int n = 0;
    while (n == 0) {
        if (readInt(s->m_pConnection, &n) != 4) {
            s->m_streamExhausted = 1;
            s->m_failed = 1;
            return -1;
        }
    }
    // A length below the end marker cannot be a chunk: the rest of the reply is not trusted.
    if (n < vqxs_wire::END_OF_DATA) {
        logErrorF(vqxs_err::PROTOCOL, "MessageInputStream: invalid chunk length [%d].", n);
        s->m_streamExhausted = 1;
        s->m_failed = 1;
        return -1;
    }
    s->m_dataLength = n;
    if (n == vqxs_wire::END_OF_DATA) read_data_footer(s);
    return 0;
}

// The metadata reply, the data header and the first chunk length. Answers 0 or -1 (exhausted).
int read_headers(vqxs_result_unmarshaller* u, message_input_stream* s) {
    s->m_wasHeaderRead = 1;
    if (!s->m_wasMetaDataRead) {
        s->m_wasMetaDataRead = 1;
        if (ResultMetaDataResponse_readResultMetaData(s->m_pConnection, &u->m_pResultMetaData) != 0) {
            logError(vqxs_err::STREAM, "MessageInputStream_getMetaData read header failed.");
            logError(vqxs_err::STREAM, "MessageInputStream_readHeaders: getMetaData error.");
            s->m_streamExhausted = 1;
            s->m_failed = 1;
            return -1;
        }
    }
    if (ResultDataResponse_readResultDataHeader(s->m_pConnection) != 0) {
        s->m_streamExhausted = 1;
        s->m_failed = 1;
        return -1;
    }
    return read_chunk_length(s);
}

}  // namespace

int MessageInputStream_readL(vqxs_result_unmarshaller* u, unsigned char* buf, int size, int length) {
    return MessageInputStream_readOL(u, buf, size, 0, length);
}

int MessageInputStream_readOL(vqxs_result_unmarshaller* u, unsigned char* buf, int size, int offset,
                              int length) {
    message_input_stream* s = u->pMIS;
    if (!buf) {
        logError(vqxs_err::BAD_SEQUENCE, "A null byte array may not be passed into the read method.");
        return MIS_BAD_ARGUMENTS;
    }
    if (offset < 0 || length < 0 || (int64_t)offset + length > size) {
        logError(vqxs_err::BAD_SEQUENCE, "The length requested is not valid given the array length and offset.");
        return MIS_BAD_ARGUMENTS;
    }
    if (s->m_streamExhausted || s->m_isCloseSocket) return -1;
    if (!s->m_wasHeaderRead && read_headers(u, s) != 0) return -1;
    int done = 0;
    if (s->m_peekValue != MIS_NO_PEEK && done < length) {
        buf[offset + done++] = (unsigned char)s->m_peekValue;
        s->m_peekValue = MIS_NO_PEEK;
    }
    if (s->m_dataLength == 0 && !s->m_streamExhausted && read_chunk_length(s) != 0) return done;
    while (done < length && s->m_dataLength > 0) {
        int want = length - done < s->m_dataLength ? length - done : s->m_dataLength;
        if (vqxs_read(s->m_pConnection, buf + offset + done, want) != want) {
            s->m_streamExhausted = 1;
            s->m_failed = 1;
            break;
        }
        done += want;
        s->m_dataLength -= want;
        if (s->m_dataLength == 0 && read_chunk_length(s) != 0) break;
    }
    return done;
}

// ---------------------------------------------------------------------------------------------
// Byte-wise reading, look-ahead and discarding the rest of a reply (for callers that read the
// stream themselves; the host functions go through the decoder's window only).

int MessageInputStream_read(vqxs_result_unmarshaller* u) {
    message_input_stream* s = u->pMIS;
    if (s->m_peekValue != MIS_NO_PEEK) {
        int v = s->m_peekValue;
        s->m_peekValue = MIS_NO_PEEK;
        return v;
    }
    unsigned char b;
    return MessageInputStream_readL(u, &b, 1, 1) == 1 ? b : -1;
}

int MessageInputStream_isByteAvailable(vqxs_result_unmarshaller* u) {
    message_input_stream* s = u->pMIS;
    if (s->m_peekValue != MIS_NO_PEEK) return 1;
    int v = MessageInputStream_read(u);
    if (v < 0) return 0;
    s->m_peekValue = v;
    return 1;
}

int MessageInputStream_setExahusted(vqxs_result_unmarshaller* u) {
    u->pMIS->m_streamExhausted = 1;
    return 0;
}

int MessageInputStream_clearStream(vqxs_result_unmarshaller* u) {
    message_input_stream* s = u->pMIS;
    s->m_peekValue = MIS_NO_PEEK;
    if (s->m_streamExhausted) return 0;
    if (!s->m_wasHeaderRead && read_headers(u, s) != 0) {
        logError(vqxs_err::STREAM, "MessageInputStream_clearStream: Unable to process stream.");
        return -1;
    }
    unsigned char drop[STREAM_DISCARD_SIZE];
    while (!s->m_streamExhausted) {
        int n = MessageInputStream_readL(u, drop, sizeof drop, sizeof drop);
        if (n < 0) break;
    }
    if (s->m_failed) {
        logError(vqxs_err::STREAM, "MessageInputStream_clearStream: read error.");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The next result of a reply that carries several.

namespace {

int update_failed(message_input_stream* s, const char* text) {
    logError(vqxs_err::STREAM, text);
    s->m_streamExhausted = 1;
    s->m_failed = 1;
    return -1;
}

}  // namespace

int MessageInputStream_updateMetaData(vqxs_result_unmarshaller* u) {
    message_input_stream* s = u->pMIS;
    if (s->m_failed) return update_failed(s, "MessageInputStream_updateMetaData: getMetaData() failed.");
    // The current result's data must be behind us before the next metadata reply is read.
    if (s->m_wasHeaderRead && !s->m_streamExhausted && MessageInputStream_clearStream(u) != 0)
        return update_failed(s, "MessageInputStream_updateMetaData: getMetaData() failed.");
    if (u->m_pResultMetaData) {
        List_clearList(u->m_pResultMetaData);
        u->m_pResultMetaData->destroy = ResultMetaDataResponse_deleteMetaDataEntry;
    }
    s->m_peekValue = MIS_NO_PEEK;
    s->m_wasMetaDataRead = 1;
    s->m_wasHeaderRead = 1;
    s->m_streamExhausted = 1;
    if (ResultMetaDataResponse_readResultMetaData(s->m_pConnection, &u->m_pResultMetaData) != 0)
        return update_failed(s, "MessageInputStream_updateMetaData: getMetaData() failed.");
    if (u->m_pResultMetaData->size == 0) return 0;
    if (ResultDataResponse_readResultDataHeader(s->m_pConnection) != 0)
        return update_failed(s, "MessageInputStream_updateMetaData read header failed.");
    s->m_streamExhausted = 0;
    s->m_dataLength = 0;
    if (read_chunk_length(s) != 0) return update_failed(s, "MessageInputStream_updateMetaData read header failed.");
    // An empty result: the end marker came first and its footer was read with it.
    if (s->m_failed) return update_failed(s, "MessageInputStream_updateMetaData  readDataFooter error.");
    return 0;
}

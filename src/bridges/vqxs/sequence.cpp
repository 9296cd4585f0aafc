// VQXS client, a result sequence: the decoder of one execution paired with the handler that its
// nodes go to. It stands above both, so neither the decoder nor the handler needs the other.
#include "bridges/vqxs/internal.h"

#include <stdlib.h>

vqxs_result_sequence* ResultSequence_create(vqxs_query_expression* e, vqxs_connection* c) {
    vqxs_result_sequence* r = (vqxs_result_sequence*)calloc(1, sizeof(vqxs_result_sequence));
    if (!r) return logError(vqxs_err::NO_MEMORY, "Unable to malloc VQXS_RESULT_SEQUENCE."), nullptr;
    r->pExpression = e;
    r->pUM = Unmarshaller_create(e, c);
    r->pRH = r->pUM ? ResultHandler_create() : nullptr;
    if (!r->pRH) {
        ResultSequence_release(r);
        return nullptr;
    }
    return r;
}

void ResultSequence_release(vqxs_result_sequence* r) {
    if (!r) return;
    ResultHandler_release(r->pRH);
    Unmarshaller_release(r->pUM);
    free(r);
}

// The decoder is forgotten as well as released, so a later release of the sequence does not
// release it twice.
void releaseResultSequence(vqxs_result_sequence* r) {
    if (!r) return;
    Unmarshaller_release(r->pUM);
    r->pUM = nullptr;
}

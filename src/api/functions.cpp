// The dispatch table of the client function codes. A slot holds the handler of its code, or null
// while the code has none; handlers that do nothing are answered like an unsupported call. A new
// handler goes into the slot of its code (declared in its family's header).
#include "api/api.h"
#include "api/files.h"

extern "C" {

void KLClearData(void) {}
void KLIData(void) {}
void KLDate(void) {}
void KLIndices(void) {}
void KLItype(void) {}
void KLLock(void) {}
void KLSetValue(void) {}
void KLTime(void) {}
void KLTimeDate(void) {}
void KLUnlock(void) {}
void KLReadSet(void) {}
void KLReadSetFields(void) {}
void KLWriteSet(void) {}
void KLWriteSetFields(void) {}
void KLLockSet(void) {}
void KLUnlockSet(void) {}
void KLGetLastError(void) {}

api_handler APIFunctions[API_NFUNCTIONS] = {
    /*  0 none                 */ nullptr,
    /*  1 KLAlpha              */ KLAlpha,
    /*  2 KLClearData          */ KLClearData,
    /*  3 KLClearFile          */ KLClearFile,
    /*  4 KLClearSelect        */ KLClearSelect,
    /*  5 KLClose              */ KLClose,
    /*  6 KLCloseSeq           */ KLCloseSeq,
    /*  7 KLCol1               */ KLCol1,
    /*  8 KLCol2               */ KLCol2,
    /*  9 KLConvert            */ KLConvert,
    /* 10 KLCount              */ KLCount,
    /* 11 KLIData              */ KLIData,
    /* 12 KLDate               */ KLDate,
    /* 13 KLDcount             */ KLDcount,
    /* 14 KLDelete             */ KLDelete,
    /* 15 KLExecute            */ KLExecute,
    /* 16 KLExtract            */ KLExtract,
    /* 17 KLField              */ KLField,
    /* 18 KLFieldStore         */ KLFieldStore,
    /* 19 KLFileInfo           */ KLFileInfo,
    /* 20 KLFileLock           */ KLFileLock,
    /* 21 KLFileUnlock         */ KLFileUnlock,
    /* 22 KLFmt                */ KLFmt,
    /* 23 KLFormList           */ nullptr,
    /* 24 KLGetList            */ nullptr,
    /* 25 KLGetValue           */ KLGetValue,
    /* 26 KLIconv              */ KLIconv,
    /* 27 KLIndices            */ KLIndices,
    /* 28 KLInsert             */ KLInsert,
    /* 29 KLItype              */ KLItype,
    /* 30 KLLocate             */ KLLocate,
    /* 31 KLLock               */ KLLock,
    /* 32 KLLower              */ KLLower,
    /* 33 KLOconv              */ KLOconv,
    /* 34 KLOpen               */ KLOpen,
    /* 35 KLOpenSeq            */ KLOpenSeq,
    /* 36 KLRaise              */ KLRaise,
    /* 37 KLRead               */ KLRead,
    /* 38 KLReadBlk            */ KLReadBlk,
    /* 39 KLReadList           */ KLReadList,
    /* 40 KLReadNext           */ KLReadNext,
    /* 41 KLReadSeq            */ KLReadSeq,
    /* 42 KLReadv              */ KLReadv,
    /* 43 KLRecordLock         */ KLRecordLock,
    /* 44 KLRecordLocked       */ KLRecordLocked,
    /* 45 KLRelease            */ KLRelease,
    /* 46 KLReplace            */ KLReplace,
    /* 47 KLSeek               */ KLSeek,
    /* 48 KLSelect             */ KLSelect,
    /* 49 KLSelectIndex        */ KLSelectIndex,
    /* 50 KLSetValue           */ KLSetValue,
    /* 51 KLStrdel             */ KLStrdel,
    /* 52 KLSubCall            */ KLSubCall,
    /* 53 KLTime               */ KLTime,
    /* 54 KLTimeDate           */ KLTimeDate,
    /* 55 KLTimeOut            */ KLTimeOut,
    /* 56 KLTrans              */ KLTrans,
    /* 57 KLTransaction        */ KLTransaction,
    /* 58 KLTrim               */ KLTrim,
    /* 59 KLUnlock             */ KLUnlock,
    /* 60 KLWeofSeq            */ KLWeofSeq,
    /* 61 KLWrite              */ KLWrite,
    /* 62 KLWriteBlk           */ KLWriteBlk,
    /* 63 KLWriteContinue      */ KLWriteContinue,
    /* 64 KLWriteSeq           */ KLWriteSeq,
    /* 65 KLWritev             */ KLWritev,
    /* 66 none                 */ nullptr,
    /* 67 none                 */ nullptr,
    /* 68 none                 */ nullptr,
    /* 69 KLSessionInfo        */ KLSessionInfo,
    /* 70 KLSetMap             */ KLSetMap,
    /* 71 none                 */ nullptr,
    /* 72 none                 */ nullptr,
    /* 73 none                 */ nullptr,
    /* 74 none                 */ nullptr,
    /* 75 KLGetNLSInfo         */ KLGetNLSInfo,
    /* 76 KLReadSet            */ KLReadSet,
    /* 77 KLReadSetFields      */ KLReadSetFields,
    /* 78 KLReadNamedSetFields */ KLReadNamedSetFields,
    /* 79 KLDeleteSet          */ KLDeleteSet,
    /* 80 KLWriteSet           */ KLWriteSet,
    /* 81 KLWriteSetFields     */ KLWriteSetFields,
    /* 82 KLWriteNamedSetFields*/ KLWriteNamedSetFields,
    /* 83 KLLockSet            */ KLLockSet,
    /* 84 KLUnlockSet          */ KLUnlockSet,
    /* 85 KLGetLastError       */ KLGetLastError,
};

}  // extern "C"

namespace {
const api_handler api_empty_handlers[] = {
    KLClearData, KLIData,   KLDate,          KLIndices,  KLItype,          KLLock,
    KLSetValue,  KLTime,    KLTimeDate,      KLUnlock,   KLReadSet,        KLReadSetFields,
    KLWriteSet,  KLWriteSetFields, KLLockSet, KLUnlockSet, KLGetLastError,
};
}  // namespace

int api_function_served(int code) {
    if (code < 0 || code >= API_NFUNCTIONS) return 0;
    api_handler h = APIFunctions[code];
    if (!h) return 0;
    for (api_handler e : api_empty_handlers)
        if (h == e) return 0;
    return 1;
}

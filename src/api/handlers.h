// The slave's request handlers, one per request row of protocol.tsv that has one, by family. The
// dispatch table's slot of a request (api/requests_table.h, generated from the same table) fills the
// request's view from the current request and calls its handler with it; a handler declared here
// with another parameter than its row's view fails to compile there. A handler answers with exactly
// one reply (KLExecute: its stream).
#pragma once
#include "api/requests_view.h"

extern "C" {

// The open-file table's file and item handlers (files.cpp).
void KLOpen(const api_req::KLOpen& r);
void KLClose(const api_req::KLClose& r);
void KLClearFile(const api_req::KLClearFile& r);
void KLRead(const api_req::KLRead& r);
void KLReadv(const api_req::KLReadv& r);
void KLWrite(const api_req::KLWrite& r);
void KLWritev(const api_req::KLWritev& r);
void KLDelete(const api_req::KLDelete& r);
void KLRecordLock(const api_req::KLRecordLock& r);
void KLRelease(const api_req::KLRelease& r);
void KLFileLock(const api_req::KLFileLock& r);
void KLFileUnlock(const api_req::KLFileUnlock& r);
void KLTransaction(const api_req::KLTransaction& r);
// File calls this slave answers as unsupported, each with the shape of its answer.
void KLCloseSeq(const api_req::KLCloseSeq& r);
void KLFileInfo(const api_req::KLFileInfo& r);
void KLOpenSeq(const api_req::KLOpenSeq& r);
void KLReadBlk(const api_req::KLReadBlk& r);
void KLReadSeq(const api_req::KLReadSeq& r);
void KLRecordLocked(const api_req::KLRecordLocked& r);
void KLSeek(const api_req::KLSeek& r);
void KLTimeOut(const api_req::KLTimeOut& r);
void KLTrans(const api_req::KLTrans& r);
void KLWeofSeq(const api_req::KLWeofSeq& r);
void KLWriteBlk(const api_req::KLWriteBlk& r);
void KLWriteContinue(const api_req::KLWriteContinue& r);
void KLWriteSeq(const api_req::KLWriteSeq& r);

// Select lists (lists.cpp): the client's list numbers 0 .. 10 (list 0 the default list).
void KLSelect(const api_req::KLSelect& r);
void KLReadNext(const api_req::KLReadNext& r);
void KLReadList(const api_req::KLReadList& r);
void KLClearSelect(const api_req::KLClearSelect& r);
// Index selection is not offered: it answers 30096 and a count of 0 (form and get list, codes 23
// and 24, are left to the request loop's unsupported answer, which is the same).
void KLSelectIndex(const api_req::KLSelectIndex& r);

// String, dynamic-array and conversion handlers (strings.cpp).
void KLAlpha(const api_req::KLAlpha& r);
void KLCol1(const api_req::KLCol1& r);
void KLCol2(const api_req::KLCol2& r);
void KLConvert(const api_req::KLConvert& r);
void KLCount(const api_req::KLCount& r);
void KLDcount(const api_req::KLDcount& r);
void KLExtract(const api_req::KLExtract& r);
void KLField(const api_req::KLField& r);
void KLFieldStore(const api_req::KLFieldStore& r);
void KLFmt(const api_req::KLFmt& r);
void KLIconv(const api_req::KLIconv& r);
void KLInsert(const api_req::KLInsert& r);
void KLLocate(const api_req::KLLocate& r);
void KLLower(const api_req::KLLower& r);
void KLOconv(const api_req::KLOconv& r);
void KLRaise(const api_req::KLRaise& r);
void KLReplace(const api_req::KLReplace& r);
void KLStrdel(const api_req::KLStrdel& r);
void KLTrim(const api_req::KLTrim& r);

// Command, session and national-language handlers (commands.cpp).
void KLExecute(const api_req::KLExecute& r);
void KLGetValue(const api_req::KLGetValue& r);
void KLSessionInfo(const api_req::KLSessionInfo& r);
void KLGetNLSInfo(const api_req::KLGetNLSInfo& r);
void KLSetMap(const api_req::KLSetMap& r);

// Data-set handlers (datasets.cpp).
void KLReadNamedSetFields(const api_req::KLReadNamedSetFields& r);
void KLWriteNamedSetFields(const api_req::KLWriteNamedSetFields& r);
void KLDeleteSet(const api_req::KLDeleteSet& r);

// Calls a cataloged subroutine with the client's string arguments (subcall.cpp).
void KLSubCall(const api_req::KLSubCall& r);

}  // extern "C"

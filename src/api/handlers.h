// The slave's request handlers, one per request row of protocol.tsv that has one, by family. The
// dispatch table's slot of a request (api/requests_table.h, generated from the same table) fills the
// request's view from the current request and calls its handler with it; a handler declared here
// with another parameter than its row's view fails to compile there. A handler answers with exactly
// one reply (KLExecute: its stream).
#pragma once
#include "api/requests_view.h"

extern "C" {

// The open-file table's file and item handlers (files.cpp).
void KLOpen(void);
void KLClose(void);
void KLClearFile(void);
void KLRead(void);
void KLReadv(void);
void KLWrite(void);
void KLWritev(void);
void KLDelete(void);
void KLRecordLock(void);
void KLRelease(void);
void KLFileLock(void);
void KLFileUnlock(void);
void KLTransaction(void);
// File calls this slave answers as unsupported, each with the shape of its answer.
void KLCloseSeq(void);
void KLFileInfo(void);
void KLOpenSeq(void);
void KLReadBlk(void);
void KLReadSeq(void);
void KLRecordLocked(void);
void KLSeek(void);
void KLTimeOut(void);
void KLTrans(void);
void KLWeofSeq(void);
void KLWriteBlk(void);
void KLWriteContinue(void);
void KLWriteSeq(void);

// Select lists (lists.cpp): the client's list numbers 0 .. 10 (list 0 the default list).
void KLSelect(void);
void KLReadNext(void);
void KLReadList(void);
void KLClearSelect(void);
// Index selection is not offered: it answers 30096 and a count of 0 (form and get list, codes 23
// and 24, are left to the request loop's unsupported answer, which is the same).
void KLSelectIndex(void);

// String, dynamic-array and conversion handlers (strings.cpp).
void KLAlpha(void);
void KLCol1(void);
void KLCol2(void);
void KLConvert(void);
void KLCount(void);
void KLDcount(void);
void KLExtract(void);
void KLField(void);
void KLFieldStore(void);
void KLFmt(void);
void KLIconv(void);
void KLInsert(void);
void KLLocate(void);
void KLLower(void);
void KLOconv(void);
void KLRaise(void);
void KLReplace(void);
void KLStrdel(void);
void KLTrim(void);

// Command, session and national-language handlers (commands.cpp).
void KLExecute(void);
void KLGetValue(void);
void KLSessionInfo(void);
void KLGetNLSInfo(void);
void KLSetMap(void);

// Data-set handlers (datasets.cpp).
void KLReadNamedSetFields(void);
void KLWriteNamedSetFields(void);
void KLDeleteSet(void);

// Calls a cataloged subroutine with the client's string arguments (subcall.cpp).
void KLSubCall(void);

}  // extern "C"

// Print-only code of the SQL engine, kept out of the product: dumps of parse trees and query levels,
// table descriptions, and the printers of executable nodes, which InstallNodePrinters puts into the
// engine's PrintNodes table.
#pragma once
#include <cstdio>

#include "sql/exec/nodes.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/parse/sqltree.h"

// Writes a tree in the notation [kind/sub](children), {kind:text} for leaves, '-' for a null child,
// and ".n=v" when a node's number is not 0. Returns a new text.
char* DumpTree(const node_t* n);
// Writes the query levels of a text: one "L<i>:pt<part_type>[^<parent>][f][names]" per level.
char* DumpLevels(const TGlobalList* first);

// Writes a table description to the standard error.
void PrintCreateInfo(const TCreateInfo* info);
void PrintAttributeItem(const TAttributeItem* item);
void PrintColumnList(const TColumnsSet* set);
void PrintType(const TValueType* type);

// Executable-node printers: an indented, parenthesised outline, lines ending in "\n\r", written to
// NodePrintStream (the standard error unless a caller sets it).
extern FILE* NodePrintStream;
extern int left_margin;
extern TType cur_type;
extern const char* const etype[7];
extern const char* const comtype[9];
void InstallNodePrinters(void);
void fprint_tab(FILE* out);
void print1c(TNodePtr node);
void print2c(TNodePtr a, TNodePtr b);

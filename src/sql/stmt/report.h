// The terminal report and the engine's output primitives. Every text the engine prints goes through
// OutPut/NewLineFunc (silenced by the statement's silence flag) or fpf, which print through the
// host-program interface's terminal calls, never to the process's standard output: on a terminal
// the text reaches it, under an EXECUTE it goes into the capture.
//
// A SELECT's report: a heading and one line per row when the columns fit the terminal width (column
// layout), otherwise one line per column with its title (row layout); a SELECT ... INTO writes each
// row as an item of its target file instead. Long reports stop every page for a key, read through
// the run time's input, only while a SELECT runs and only when the process has a terminal (the
// slave's standard input is its request pipe). Texts are built in a buffer that grows as needed.
#pragma once
#include "sql/exec/exec.h"
#include <cstdint>

#include "sql/support/sqltypes.h"
#include "sql/stmt/stmt_state.h"

typedef struct tagScreenState {
    int Row;
    int16_t Column;
    int16_t Line;
    int16_t Empty;
} TScreenState;

typedef enum tagReportType { RT_COLUMNS = 0, RT_ROWS = 1 } TReportType;

// The report state of a SELECT being run: made from its translated description when the SELECT
// first runs, freed with the statement.
typedef struct tagSelectReport {
    int16_t NCols;
    int NRows;
    TScreenState CurrentState;
    TScreenState PageState;
    int MaxPrintLength;
    TReportType ReportType;
    int16_t MaxLength;            // the longest title (row layout)
    int16_t* LngColArray;         // column widths (not owned: the description's)
    int16_t* TitleJustification;  // non-zero: right-justified title (not owned)
    int16_t DepressTitles;
    char** OutputFormatStrings;      // owned, one per column
    char** OutputNullFormatStrings;  // owned, one per column
    char* Heading;                   // owned
    char** TitleArray;               // not owned
    TValueType* RTypes;              // not owned
    TType* MainResultsTypes;         // not owned
    int HasInto;                     // SELECT ... INTO
    int IntoDataHandle;              // the INTO file's data level, -1 when not open
} TSelectReport;

// The executor's row sink (RunState.Output, exec.h) is what a SELECT's run step sets to PrintResults or
// InsertRow (null: rows are only kept). The report being run, whether a SELECT runs and the page
// prompt's key are the statement layer's (StmtLayer, stmt_state.h).
int ReportTerminalKey(void);

enum { STREAM_STDOUT = 1, STREAM_STDERR = 2 };

void OutPut(const char* text, int stream);
void NewLineFunc(int stream);
// Formats and prints without a line end (diagnostics and the tree printers; not silenced).
void fpf(int stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

void GetHeading(TSelectReport* r);
void GenOutputFormatStrings(TSelectReport* r);
char* GenOutputFormatString(const TValueType* type, TReportType layout, int width, int into);
char* GenNullOutputFormatString(const TValueType* type, TReportType layout, int width);
// The text of one column of a row (title included in row layout), valid until the next call.
const char* GetColumn(TSelectReport* r, const TSingleValue* row, int col);
int PrintResults(TSingleValue* row);
// Writes one row to the INTO file under the next row number; a refused write fails with message 25
// and the row number as its argument.
int InsertRow(TSingleValue* row);
void ReportDestructor(TSelectReport* r);

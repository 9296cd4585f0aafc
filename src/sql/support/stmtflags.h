// The flags of the SQL text being run, which every layer reads: the statement manager sets them
// from the command's flags word before a text is translated and run (stmt/stmt_state.cpp defines
// them); binding and translation read the casing flags, the DML nodes count the rows they change,
// the report reads the page and terminal settings. They live here, in the support layer, so that
// translation and the executor read them without a header of the statement manager above them.
#pragma once

extern int SilenceFlag, NoPagingFlag, NoHeadingFlag, NoOptimizeFlag, CasingOnFlag, CasingFlag, PhysicalFlag,
    NullAsEmptyFlag, Precision, PrinterOnFlag;
extern int TermWidth, TermDepth, LineCounter;
extern int RowsModified;
extern int SQL_ConvertNum;
extern char SQL_DecimalChar;  // the process's decimal-point character
extern char* TESK_user_id;  // the process's user (TESK_md, its account, is the file layer's)

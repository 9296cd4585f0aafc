/* Grammar of the CALL and T processing codes. The result goes to PCodesDataInstance->ParserOutput;
   the names in it are owned by the evaluator. A refused code (syntax, or a zero attribute or value
   number) makes PCodesparse return 1. */
%define api.prefix {PCodes}
%define api.token.prefix {PC_}
%{
#include <cstdlib>
#include <cstring>

#include "sql/codes/pcodes.h"

int PCodeslex(void);
static TranslateData* tr(void) { return &PCodesDataInstance->ParserOutput.Data.Translate; }
%}

%union {
    char* text;
    int num;
    int letter;
}

%token CALL 258
%token DICT 259
%token <text> IDENTIFIER 260
%token <num> NUMBER 261
%token T 262
%token <letter> T_OPTION 263
%token <letter> T_OPTION_CX 264

%type <text> file_reference item_id cataloged_subroutine
%type <num> vc inac outac breakac
%type <letter> subcode subcode_cx

%destructor { free($$); } <text>

%%
processing_code
    : call                  { SetInitialState(); }
    | translate             { SetInitialState(); }
    ;

call
    : CALL cataloged_subroutine {
          PCodesDataInstance->ParserOutput.ID = PC_TOKEN_CALL;
          PCodesDataInstance->ParserOutput.Data.Call.cataloged_subroutine = $2;
      }
    ;

cataloged_subroutine
    : file_reference item_id {
          size_t n = strlen($1) + strlen($2) + 2;
          char* joined = (char*)realloc($1, n);
          if (!joined) {
              /* both names are still on the stack and are freed with it */
              PCodeserror("REALLOC() failed");
              YYABORT;
          }
          strcat(joined, " ");
          strcat(joined, $2);
          free($2);
          $$ = joined;
      }
    | item_id               { $$ = $1; }
    ;

item_id
    : IDENTIFIER            { $$ = $1; SetCodeState(); }
    ;

translate
    : translate1 subcode vc ';' inac ';' outac                 { tr()->subcode = (char)$2; tr()->vc = $3; tr()->inac = $5; tr()->outac = $7; tr()->breakac = 0; }
    | translate1 subcode vc ';' inac ';' outac ';' breakac     { tr()->subcode = (char)$2; tr()->vc = $3; tr()->inac = $5; tr()->outac = $7; tr()->breakac = $9; }
    | translate1 subcode ';' inac ';' outac                    { tr()->subcode = (char)$2; tr()->vc = 0; tr()->inac = $4; tr()->outac = $6; tr()->breakac = 0; }
    | translate1 subcode ';' inac ';' outac ';' breakac        { tr()->subcode = (char)$2; tr()->vc = 0; tr()->inac = $4; tr()->outac = $6; tr()->breakac = $8; }
    | translate1 subcode_cx '*' ';' inac ';' outac             { tr()->subcode = (char)$2; tr()->vc = -1; tr()->inac = $5; tr()->outac = $7; tr()->breakac = 0; }
    | translate1 subcode_cx '*' ';' inac ';' outac ';' breakac { tr()->subcode = (char)$2; tr()->vc = -1; tr()->inac = $5; tr()->outac = $7; tr()->breakac = $9; }
    ;

translate1
    : T file_reference { SetCodeState(); } ';' {
          PCodesDataInstance->ParserOutput.ID = PC_TOKEN_T;
          tr()->file_reference = $2;
          tr()->dict = 0;
          SetExpectingState(PC_TOKEN_T_OPTION);
      }
    | T DICT file_reference { SetCodeState(); } ';' {
          PCodesDataInstance->ParserOutput.ID = PC_TOKEN_T;
          tr()->file_reference = $3;
          tr()->dict = 1;
          SetExpectingState(PC_TOKEN_T_OPTION);
      }
    ;

file_reference
    : IDENTIFIER            { $$ = $1; }
    ;

vc
    : NUMBER                { if ($1 == 0) { PCodeserror("Zero vc value"); YYABORT; } $$ = $1; }
    ;

subcode
    : T_OPTION_CX           { $$ = $1; }
    | T_OPTION              { $$ = $1; }
    ;

subcode_cx
    : T_OPTION_CX           { $$ = $1; }
    ;

inac
    : NUMBER                { if ($1 == 0) { PCodeserror("Zero inac value"); YYABORT; } $$ = $1; }
    | %empty                { $$ = 0; }
    ;

outac
    : NUMBER                { if ($1 == 0) { PCodeserror("Zero outac value"); YYABORT; } $$ = $1; }
    ;

breakac
    : NUMBER                { if ($1 == 0) { PCodeserror("Zero breakac value"); YYABORT; } $$ = $1; }
    ;
%%

void PCodeserror(const char*) {}

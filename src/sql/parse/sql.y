/* SQL grammar: statements, queries, conditions and values, data definition and privileges.
   The productions build the parse tree bottom-up, close the query levels that the scanner opens
   and hand the select-list headings to the tree. */

%code top {
#define yyparse sql_grammar_parse
}

%code requires {
#include "sql/parse/sqltree.h"
#define YYSTYPE_IS_TRIVIAL 1
}

%code {
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/parse/sqlparse.h"
#include "sql/parse/sqlscan.h"
#include "sql/support/sqlsup.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

int yylex(void);
void yyerror(const char* msg);

// Why the last parse stopped early (0 none, -1 set function over '*', 33 second statement in ESQLC).
static int parse_abort_code;

// LIST form: one item is the item itself (number 1); each further item makes [4/43](list, item)
// with the item's number its position.
static int list_len(node_t* l) {
    // the last item of a list of two or more holds its position
    if (l && l->typ == NK_CLAUSE && l->etyp == CL_LIST && l->cnt == 2 && l->a2) return l->a2->number;
    return 1;
}
static node_t* list1(node_t* item) {
    if (item) item->number = 1;
    return item;
}
static node_t* list_add(node_t* list, node_t* item) {
    int pos = list_len(list) + 1;
    if (item) item->number = (int16_t)pos;
    return enode2(NK_CLAUSE, CL_LIST, list, item);
}
// Inner node from the non-null children among up to six.
static node_t* packed(int kind, int sub, node_t* a, node_t* b, node_t* c, node_t* d, node_t* e) {
    node_t* in[5] = {a, b, c, d, e};
    node_t* k[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
    for (int i = 0; i < 5; i++)
        if (in[i]) k[n++] = in[i];
    switch (n) {
    case 1: return enode1(kind, sub, k[0]);
    case 2: return enode2(kind, sub, k[0], k[1]);
    case 3: return enode3(kind, sub, k[0], k[1], k[2]);
    case 4: return enode4(kind, sub, k[0], k[1], k[2], k[3]);
    default: return enode5(kind, sub, k[0], k[1], k[2], k[3], k[4]);
    }
}
static node_t* with_n(node_t* n, int v) {
    if (n) n->number = (int16_t)v;
    return n;
}
static node_t* name_leaf(const char* s) { return leaf(LF_STRING, s); }
static void free_title(void) {
    free(Title);
    Title = nullptr;
}
// Closes the level of a subquery, a view's query or the query of INSERT ... SELECT on its node.
static node_t* close_level(node_t* q, int part_type) {
    if (current_list) current_list->part_type = (int16_t)part_type;
    pop_list(q);
    return q;
}
static node_t* column(node_t* col, node_t* table, node_t* schema, int arity) {
    node_t* n = arity == 1 ? enode1(NK_CONCAT, 2, col)
                : arity == 2 ? enode2(NK_CONCAT, 2, col, table)
                             : enode3(NK_CONCAT, 2, col, table, schema);
    n->ref.ivar = put_var(current_list, col->id, table ? table->id : nullptr, nullptr);
    return n;
}
static node_t* table_node(node_t* name, node_t* schema) { return enode3(NK_CONCAT, 2, name, schema, nullptr); }
// Registers a reduced statement in the parser instance; 0 when the parse must stop.
static int register_statement(node_t* tree) {
    TParserInstance* pi = CurrentParserInstance;
    if (ParseMode == ESQLC && pi->NumberOfStatementInstance >= 1) {
        errorc = MSG_ESQLC_TWO_STMTS;
        parse_abort_code = 33;
        return 0;
    }
    TStatementInstance* si = (TStatementInstance*)CALLOC(1, sizeof(TStatementInstance));
    inside = 0;
    pop_list(tree);
    TStatementInstance** a = (TStatementInstance**)REALLOC(
        pi->StatementInstance, sizeof(TStatementInstance*) * (size_t)(pi->NumberOfStatementInstance + 1));
    if (!si || !a) {
        free(si);
        if (a) pi->StatementInstance = a;
        return 0;
    }
    pi->StatementInstance = a;
    si->MainNode = tree;
    a[pi->NumberOfStatementInstance++] = si;
    return 1;
}
static node_t* storage_name(node_t* name, node_t* value) {
    const char* s = name->id;
    if (cistrcmp(s, "INITIAL") == 0) return value;
    if (cistrcmp(s, "NEXT") == 0 || cistrcmp(s, "MINEXTENTS") == 0 || cistrcmp(s, "MAXESTENTS") == 0 ||
        cistrcmp(s, "PCTINCREASE") == 0)
        return nullptr;
    return name;
}
static node_t* storage_val(node_t* v, int tok) {
    v->cnt = (int16_t)tok;
    return v;
}
}

%union {
    char* sval;
    int ival;
    node_t* nval;
}

%token  _LTEQ_ 258
%token  _NEQL_ 259
%token  _GTEQ_ 260
%token  _CNC_ 261
%token <ival> ABSOLUTE 262
%token <ival> ADD 263
%token <ival> ALL 264
%token <ival> ALTER 265
%token <ival> AND 266
%token <ival> ANY 267
%token <nval> APPROXIMATE_NUMERIC_LITERAL 268
%token <ival> AS 269
%token <ival> ASC 270
%token <ival> AUTHORIZATION 271
%token <ival> AVG 272
%token <ival> BETWEEN 273
%token <ival> BIGINT 274
%token <ival> BINARY 275
%token <nval> BINARY_LITERAL 276
%token <ival> BIT 277
%token <ival> BY 278
%token <ival> CALL 279
%token <ival> CASCADE 280
%token <ival> CHAR_ 281
%token <ival> CHARACTER 282
%token <nval> CHARACTER_STRING_LITERAL 283
%token <ival> CHECK 284
%token <ival> CLOSE 285
%token <ival> COLUMN 286
%token <ival> COMMIT 287
%token <ival> COMMITTED 288
%token <ival> CONNECT 289
%token <ival> CONSTRAINT 290
%token <ival> COUNT 291
%token <ival> CREATE 292
%token <ival> CURSOR 293
%token <ival> CURRENT 294
%token <ival> DATE 295
%token <nval> DATE_LITERAL 296
%token <ival> DECIMAL 297
%token <ival> DEC 298
%token <ival> DEFAULT 299
%token <ival> DECLARE 300
%token <ival> DELETE 301
%token <ival> DESC 302
%token <ival> DIAGNOSTICS 303
%token <ival> DISCONNECT 304
%token <ival> DISTINCT 305
%token <ival> DOUBLE 306
%token <ival> DROP 307
%token <ival> ESCAPE 308
%token <nval> EXACT_NUMERIC_LITERAL 309
%token <ival> EXISTS 310
%token <ival> FETCH 311
%token <ival> FILE_ 312
%token <ival> FIRST 313
%token <ival> FLOAT_ 314
%token <ival> FOR 315
%token <ival> FOREIGN 316
%token <ival> FROM 317
%token <ival> FULL 318
%token <nval> FUNCTIONNAME 319
%token <ival> GRANT 320
%token <ival> GROUP 321
%token <ival> HAVING 322
%token <ival> IN_ 323
%token <ival> INT_ 324
%token <ival> INDEX 325
%token <ival> INSERT 326
%token <ival> INTEGER 327
%token <ival> INDICATOR 328
%token <ival> INTO 329
%token <ival> IS 330
%token <ival> ISOLATION 331
%token <ival> JOIN 332
%token <ival> KEY 333
%token <ival> LAST 334
%token <ival> LEFT 335
%token <ival> LEVEL 336
%token <ival> LIKE 337
%token <ival> LONG_ 338
%token <ival> LONGVARBINARY 339
%token <ival> LONGVARCHAR 340
%token <ival> MAX 341
%token <ival> MIN 342
%token <ival> MONEY 343
%token <ival> NESTED 344
%token <ival> NEXT 345
%token <ival> NOT 346
%token <ival> NULL_ 347
%token <ival> NUMERIC 348
%token <ival> OF 349
%token <ival> ON 350
%token <ival> ONLY 351
%token <ival> OPEN 352
%token <ival> OPTION 353
%token <ival> OR 354
%token <ival> ORDER 355
%token <ival> OUTER 356
%token  OUTER_JOIN_EXTENSION 357
%token <ival> PRECISION 358
%token <ival> PRIMARY 359
%token <ival> PRIOR 360
%token <ival> PRIVILEGES 361
%token <ival> PRODUCT 362
%token <ival> PUBLIC 363
%token <ival> REAL 364
%token <ival> READ 365
%token <ival> REFERENCES 366
%token <ival> RELATIVE 367
%token <ival> REPEATABLE 368
%token <ival> RESTRICT 369
%token <ival> REVOKE 370
%token <ival> RIGHT 371
%token <ival> ROLLBACK 372
%token <ival> SCROLL 373
%token <ival> SELECT 374
%token <ival> SERIALIZABLE 375
%token <ival> SET 376
%token <ival> SCHEMA 377
%token <ival> SIZE_ 378
%token <ival> SMALLINT 379
%token <ival> SOME 380
%token <ival> SQL_CHAR 381
%token <ival> SQL_DATE 382
%token <ival> SQL_DECIMAL 383
%token <ival> SQL_DOUBLE 384
%token <ival> SQL_FLOAT 385
%token <ival> SQL_INTEGER 386
%token <ival> SQL_REAL 387
%token <ival> SQL_SMALLINT 388
%token <ival> SQL_TIMESTAMP 389
%token <ival> SQL_VARCHAR 390
%token <ival> SUM 391
%token <ival> TABLE 392
%token <ival> TIME 393
%token <ival> TIMESTAMP 394
%token <nval> TIMESTAMP_LITERAL 395
%token <nval> TIME_LITERAL 396
%token <ival> TO 397
%token <ival> TRANSACTION 398
%token <ival> UNCOMMITTED 399
%token <ival> UNION_ 400
%token <ival> UNIQUE 401
%token <nval> UNSIGNED_INTEGER 402
%token <nval> UNSIGNED_INTEGER_K 403
%token <nval> UNSIGNED_INTEGER_M 404
%token <ival> UPDATE 405
%token <ival> USER 406
%token <nval> USER_DEFINED_NAME 407
%token <ival> USING 408
%token <ival> VALUES 409
%token <ival> VARBINARY 410
%token <ival> VARCHAR 411
%token <ival> VARYING 412
%token <ival> VIEW 413
%token <ival> WHERE 414
%token <ival> WITH 415
%token <ival> WORK 416
%token <ival> WRITE 417

%type <ival> distinct comparison_operator function sign cascaderestrict opt_cascaderestrict
%type <nval> statement alter_table_statement create_index_statement create_table_statement
%type <nval> create_view_statement delete_statement_positioned delete_statement_searched drop_index_statement
%type <nval> drop_table_statement drop_view_statement grant_statement insert_statement revoke_statement
%type <nval> select_statement select_for_update_statement set_transaction_statement
%type <nval> terminate_transaction_statement update_statement_positioned update_statement_searched
%type <nval> select_stat opt_order_by opt_into insert_statement_0 insert_statement_1
%type <nval> equality_list equality extexpr
%type <nval> select_spec_term select_list select_sublist_list select_sublist table_reference_list
%type <nval> table_reference correlation_name joined_table qualified_join join_type outer_join_type
%type <nval> join_condition where_clause opt_where groupby_clause opt_groupby having_clause opt_having
%type <nval> order_by_clause sort_item_list sort_item sort_item_0 into_clause
%type <nval> fetch_target_list fetch_target search_condition boolean_term boolean_factor
%type <nval> boolean_primary predicate comparison_predicate comparison_predicate_0 between_predicate
%type <nval> in_predicate in_predicate_0 like_predicate null_predicate quantified_predicate allany
%type <nval> exists_predicate expression term factor primaryn set_function_reference all_function
%type <nval> distinct_function scalar_function odbcfn_argument sql_data_type literal numeric_literal
%type <nval> value_spec value_spec_0 value_spec_list user_defined_name table_name column_name
%type <nval> column_name_list column_identifier_list user_name_list privilege_column_list index_name
%type <nval> index_name_0 subquery
%type <nval> column_element_list column_element column_definition opt_default opt_column_constraints
%type <nval> column_constraint_definition_list column_constraint_item column_constraintname_definition
%type <nval> column_constraint_definition table_constraint_definition referenced_columns
%type <nval> opt_referenced_columns default_value default_value_0 data_type opt_length
%type <nval> create_table_size create_table_storage_l create_table_storage storage_val
%type <nval> column_index_list column_index create_view_statement_0 alter_table_statement_0
%type <nval> alter_column_action grant_statement_0 grant_privilege_list revoke_privilege_list
%type <nval> grant_or_revoke_privilege opt_privilege_columns grant_or_revoke_table_name grant_statement_1
%type <nval> revoke_statement_0 revoke_statement_1 tx_mode_ne tx_iso_ne

/* column_name NOT ...: shifting NOT keeps the column forms of NOT BETWEEN, NOT IN and NOT LIKE. */
%expect 1
%start sql_text

%%

sql_text
    : statement_list
    | statement_list ';'
    ;

statement_list
    : statement                     { if (!register_statement($1)) YYABORT; }
    | statement_list ';' statement  { if (!register_statement($3)) YYABORT; }
    ;

statement
    : alter_table_statement | create_index_statement | create_table_statement | create_view_statement
    | delete_statement_positioned | delete_statement_searched | drop_index_statement
    | drop_table_statement | drop_view_statement | grant_statement | insert_statement | revoke_statement
    | select_statement | select_for_update_statement | set_transaction_statement
    | terminate_transaction_statement | update_statement_positioned | update_statement_searched
    ;

/* ---- queries ---- */

select_statement
    : select_stat opt_order_by opt_into
        { $$ = packed(NK_CLAUSE, CL_SELECT, $1, $2, $3, 0, 0); PushColumnFlag = 1; }
    ;

opt_order_by : %empty { $$ = nullptr; } | order_by_clause ;
opt_into     : %empty { $$ = nullptr; } | into_clause ;

select_stat
    : select_spec_term
        { $$ = $1; PushColumnFlag = 0; }
    | select_stat UNION_ select_spec_term
        { close_level($3, 1); $$ = with_n(enode2(NK_CLAUSE, CL_UNION, $1, $3), 0); PushColumnFlag = 0; }
    | select_stat UNION_ ALL select_spec_term
        { close_level($4, 1); $$ = with_n(enode2(NK_CLAUSE, CL_UNION, $1, $4), 1); PushColumnFlag = 0; }
    ;

select_for_update_statement
    : SELECT distinct select_list FROM table_reference_list opt_where for_update
        { $$ = enode1(NK_CLAUSE, CL_SELECT,
                      with_n(packed(NK_CLAUSE, CL_QUERY, $3, enode1(NK_CLAUSE, CL_FROM, $5), $6, 0, 0), 405));
          PushColumnFlag = 0; }
    | SELECT select_list FROM table_reference_list opt_where for_update
        { $$ = enode1(NK_CLAUSE, CL_SELECT,
                      with_n(packed(NK_CLAUSE, CL_QUERY, $2, enode1(NK_CLAUSE, CL_FROM, $4), $5, 0, 0), 405));
          PushColumnFlag = 0; }
    ;

for_update
    : FOR UPDATE
    | FOR UPDATE OF
    | FOR UPDATE OF column_name_list
    ;

select_spec_term
    : SELECT distinct select_list FROM table_reference_list opt_where opt_groupby opt_having
        { $$ = with_n(packed(NK_CLAUSE, CL_QUERY, $3, enode1(NK_CLAUSE, CL_FROM, $5), $6, $7, $8), $2); }
    | SELECT select_list FROM table_reference_list opt_where opt_groupby opt_having
        { $$ = packed(NK_CLAUSE, CL_QUERY, $2, enode1(NK_CLAUSE, CL_FROM, $4), $5, $6, $7); }
    | SELECT DATE '(' select_list ')'
        {
          node_t* now = enode1(NK_CONCAT, 2, name_leaf("__now__"));
          node_t* tid = enode1(NK_CONCAT, 2, name_leaf("type_id"));
          tid->ref.ivar = put_var(current_list, "type_id", nullptr, nullptr);
          now->ref.ivar = put_var(current_list, "__now__", nullptr, nullptr);
          node_t* from = enode1(NK_CLAUSE, CL_FROM, enode3(NK_CONCAT, 2, name_leaf("base_types"), name_leaf("sql"), nullptr));
          node_t* where = enode1(NK_CLAUSE, CL_WHERE, with_n(enode2(NK_COMPARE, 1, tid, leaf(LF_NUMBER, "1")), CT_EQUAL));
          $$ = enode3(NK_CLAUSE, CL_QUERY, now, from, where);
        }
    ;

opt_where   : %empty { $$ = nullptr; } | where_clause ;
opt_groupby : %empty { $$ = nullptr; } | groupby_clause ;
opt_having  : %empty { $$ = nullptr; } | having_clause ;

distinct
    : ALL       { $$ = 0; }
    | DISTINCT  { $$ = DISTINCT; }
    ;

select_list
    : '*'                   { $$ = enode1(NK_CONCAT, 2, leaf(LF_STAR, nullptr)); free_title(); MakeNames = 0; }
    | select_sublist_list   { $$ = $1; MakeNames = 0; }
    ;

select_sublist_list
    : select_sublist                          { $$ = list1($1); }
    | select_sublist_list ',' select_sublist  { $$ = list_add($1, $3); }
    ;

select_sublist
    : expression AS user_defined_name
        { $$ = enode2(NK_DERIVED, 2, $1, enode1(NK_CONCAT, 2, $3)); free_title(); }
    | expression user_defined_name
        { $$ = enode2(NK_DERIVED, 2, $1, enode1(NK_CONCAT, 2, $2)); free_title(); }
    | expression
        {
          $$ = $1;
          if ($1->cnt > 0 && !$1->id) { $1->id = Title; Title = nullptr; }
          else free_title();
        }
    | user_defined_name '.' '*'
        {
          $$ = enode2(NK_CONCAT, 2, leaf(LF_STAR, nullptr), $1);
          if (Title && *Title) Title[strlen(Title) - 1] = 0;
          $$->id = Title; Title = nullptr;
        }
    | user_defined_name '.' user_defined_name '.' '*'
        {
          $$ = enode3(NK_CONCAT, 2, leaf(LF_STAR, nullptr), $3, $1);
          if (Title && *Title) Title[strlen(Title) - 1] = 0;
          $$->id = Title; Title = nullptr;
        }
    | NULL_   { $$ = leaf(LF_SELNULL, nullptr); free_title(); }
    ;

table_reference_list
    : table_reference                           { $$ = list1($1); }
    | table_reference_list ',' table_reference  { $$ = list_add($1, $3); }
    ;

table_reference
    : table_name                            { $$ = $1; }
    | table_name AS correlation_name        { $$ = enode2(NK_ALIAS, 2, $1, $3); }
    | table_name correlation_name           { $$ = enode2(NK_ALIAS, 2, $1, $2); }
    | joined_table                          { $$ = $1; }
    ;

correlation_name : user_defined_name ;

joined_table
    : OUTER_JOIN_EXTENSION qualified_join '}'  { $$ = $2; }
    | qualified_join
    ;

qualified_join
    : table_reference join_type JOIN table_reference join_condition
        { $$ = enode4(NK_CLAUSE, CL_JOIN, $1, $2, $4, $5); }
    ;

join_type : outer_join_type OUTER { $$ = $1; } ;

outer_join_type
    : LEFT   { $$ = leaf(LF_STRING, "LEFT"); }
    | RIGHT  { $$ = leaf(LF_STRING, "RIGHT"); }
    | FULL   { $$ = leaf(LF_STRING, "FULL"); }
    ;

join_condition : ON search_condition { $$ = enode1(NK_CLAUSE, CL_JOIN_ON, $2); } ;
where_clause       : WHERE search_condition { $$ = enode1(NK_CLAUSE, CL_WHERE, $2); } ;
groupby_clause     : GROUP BY column_name_list { $$ = enode1(NK_CLAUSE, CL_GROUP_BY, $3); } ;
having_clause      : HAVING search_condition { $$ = enode1(NK_CLAUSE, CL_HAVING, $2); } ;
order_by_clause    : ORDER BY sort_item_list { $$ = enode1(NK_CLAUSE, CL_ORDER_BY, $3); } ;

sort_item_list
    : sort_item                              { $$ = $1; }
    | sort_item_list ',' sort_item  { $$ = enode2(NK_CLAUSE, CL_LIST, $1, $3); }
    ;

sort_item
    : sort_item_0        { $$ = with_n(enode1(NK_CLAUSE, CL_SORT_ITEM, $1), 0); }
    | sort_item_0 ASC    { $$ = with_n(enode1(NK_CLAUSE, CL_SORT_ITEM, $1), 0); }
    | sort_item_0 DESC   { $$ = with_n(enode1(NK_CLAUSE, CL_SORT_ITEM, $1), 1); }
    ;

sort_item_0 : UNSIGNED_INTEGER | column_name ;

into_clause
    : INTO TABLE table_name   { $$ = with_n(enode1(NK_CLAUSE, CL_INTO, $3), 0); }
    | INTO fetch_target_list  { $$ = with_n(enode1(NK_CLAUSE, CL_INTO, $2), 1); }
    ;

fetch_target_list
    : fetch_target                           { $$ = with_n($1, 1); }
    | fetch_target ',' fetch_target  { with_n($3, 1); $$ = enode2(NK_CLAUSE, CL_LIST, $1, $3); }
    ;

fetch_target : ':' user_defined_name { $$ = enode2(NK_CLAUSE, CL_FETCH_TARGET, $2, nullptr); } ;

/* ---- data manipulation and transactions ---- */

insert_statement
    : INSERT INTO table_name insert_statement_0 insert_statement_1  { $$ = enode3(NK_CLAUSE, CL_INSERT, $3, $4, $5); }
    | INSERT INTO table_name insert_statement_1                     { $$ = enode3(NK_CLAUSE, CL_INSERT, $3, nullptr, $4); }
    ;

insert_statement_0 : '(' column_identifier_list ')' { $$ = $2; } ;

insert_statement_1
    : select_spec_term            { $$ = close_level($1, 3); }
    | VALUES '(' value_spec_list ')'  { $$ = enode1(NK_CLAUSE, CL_VALUES, $3); }
    | DEFAULT VALUES                  { $$ = enode1(NK_CLAUSE, CL_VALUES, nullptr); }
    ;

delete_statement_searched
    : DELETE FROM table_name opt_where
        {
          with_n($3, 1);
          $$ = enode1(NK_CLAUSE, CL_DELETE_SEARCHED, with_n(packed(NK_CLAUSE, CL_DELETE_SEARCHED, nullptr, enode1(NK_CLAUSE, CL_FROM, $3), $4, 0, 0), 0));
          if ($$->a1->cnt == 1) { $$->a1->a2 = $$->a1->a1; $$->a1->a1 = nullptr; $$->a1->a3 = $4; $$->a1->cnt = $4 ? 3 : 2; }
          else { $$->a1->a3 = $$->a1->a2; $$->a1->a2 = $$->a1->a1; $$->a1->a1 = nullptr; $$->a1->cnt = 3; }
          if (current_list) current_list->part_type = 3;
          PushColumnFlag = 0;
        }
    ;

delete_statement_positioned
    : DELETE FROM table_name WHERE CURRENT OF user_defined_name
        { with_n($3, 1); $$ = enode2(NK_CLAUSE, CL_DELETE_POSITIONED, enode1(NK_CLAUSE, CL_FROM, $3), $7); }
    ;

update_statement_searched
    : UPDATE table_name SET equality_list opt_where
        {
          with_n($2, 1);
          node_t* from = enode1(NK_CLAUSE, CL_FROM, $2);
          node_t* inner = $5 ? enode3(NK_CLAUSE, CL_UPDATE_SEARCHED, nullptr, from, $5) : enode2(NK_CLAUSE, CL_UPDATE_SEARCHED, nullptr, from);
          $$ = enode2(NK_CLAUSE, CL_UPDATE_SEARCHED, enode1(NK_CLAUSE, CL_UPDATE_SEARCHED, inner), $4);
          if (current_list) current_list->part_type = 3;
          PushColumnFlag = 0;
        }
    ;

update_statement_positioned
    : UPDATE table_name SET equality_list WHERE CURRENT OF user_defined_name
        { with_n($2, 1); $$ = enode3(NK_CLAUSE, CL_UPDATE_POSITIONED, enode1(NK_CLAUSE, CL_FROM, $2), $4, $8); }
    ;

equality_list
    : equality                    { $$ = list1($1); }
    | equality_list ',' equality  { $$ = list_add($1, $3); }
    ;

equality : user_defined_name '=' extexpr { $$ = enode2(NK_CLAUSE, CL_SET_ITEM, $1, $3); } ;

extexpr
    : expression
    | NULL_       { $$ = leaf(LF_NULL, nullptr); }
    ;

set_transaction_statement
    : SET TRANSACTION                         { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, with_n(leaf(LF_NUMBER, 0), -1), nullptr, with_n(leaf(LF_NUMBER, 0), -1)); }
    | SET TRANSACTION tx_mode_ne              { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, $3, nullptr, with_n(leaf(LF_NUMBER, 0), -1)); }
    | SET TRANSACTION tx_iso_ne               { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, with_n(leaf(LF_NUMBER, 0), -1), nullptr, $3); }
    | SET TRANSACTION tx_mode_ne tx_iso_ne    { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, $3, nullptr, $4); }
    | SET TRANSACTION tx_mode_ne ',' tx_iso_ne { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, $3, nullptr, $5); }
    | SET TRANSACTION tx_iso_ne tx_mode_ne    { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, $4, nullptr, $3); }
    | SET TRANSACTION tx_iso_ne ',' tx_mode_ne { $$ = enode3(NK_CLAUSE, CL_SET_TRANSACTION, $5, nullptr, $3); }
    ;

tx_mode_ne
    : READ ONLY   { $$ = leaf(LF_NUMBER, nullptr); $$->number = 0; }
    | READ WRITE  { $$ = with_n(leaf(LF_NUMBER, nullptr), 1); }
    ;

tx_iso_ne
    : ISOLATION LEVEL READ UNCOMMITTED  { $$ = with_n(leaf(LF_NUMBER, nullptr), 1); }
    | ISOLATION LEVEL READ COMMITTED    { $$ = with_n(leaf(LF_NUMBER, nullptr), 2); }
    | ISOLATION LEVEL REPEATABLE READ   { $$ = with_n(leaf(LF_NUMBER, nullptr), 3); }
    | ISOLATION LEVEL SERIALIZABLE      { $$ = with_n(leaf(LF_NUMBER, nullptr), 4); }
    ;

terminate_transaction_statement
    : COMMIT           { $$ = with_n(enode1(NK_CLAUSE, CL_END_TRANSACTION, nullptr), COMMIT); }
    | COMMIT WORK      { $$ = with_n(enode1(NK_CLAUSE, CL_END_TRANSACTION, nullptr), COMMIT); }
    | ROLLBACK         { $$ = with_n(enode1(NK_CLAUSE, CL_END_TRANSACTION, nullptr), ROLLBACK); }
    | ROLLBACK WORK    { $$ = with_n(enode1(NK_CLAUSE, CL_END_TRANSACTION, nullptr), ROLLBACK); }
    ;

/* ---- conditions ---- */

search_condition
    : boolean_term OR search_condition  { $$ = enode2(NK_OR, 1, $1, $3); }
    | boolean_term
    ;

boolean_term
    : boolean_factor AND boolean_term   { $$ = enode2(NK_AND, 1, $1, $3); }
    | boolean_factor
    ;

boolean_factor
    : NOT boolean_primary   { $$ = enode1(NK_NOT, 1, $2); }
    | boolean_primary
    ;

boolean_primary
    : predicate
    | '(' search_condition ')'  { $$ = $2; }
    ;

predicate
    : between_predicate | comparison_predicate | exists_predicate | in_predicate | like_predicate
    | null_predicate | quantified_predicate
    ;

comparison_predicate
    : expression comparison_operator comparison_predicate_0  { $$ = with_n(enode2(NK_COMPARE, 1, $1, $3), $2); }
    ;

comparison_operator
    : '='      { $$ = CT_EQUAL; }
    | '>'      { $$ = CT_GREATER; }
    | _GTEQ_   { $$ = CT_GREATER_EQU; }
    | '<'      { $$ = CT_LESS; }
    | _LTEQ_   { $$ = CT_LESS_EQU; }
    | _NEQL_   { $$ = CT_NEQUAL; }
    ;

comparison_predicate_0
    : expression
    | subquery
    ;

subquery : '(' select_spec_term ')' { $$ = close_level($2, 2); } ;

between_predicate
    : expression BETWEEN expression AND expression
        { $$ = enode2(NK_AND, 1, with_n(enode2(NK_COMPARE, 1, $1, $3), CT_GREATER_EQU),
                                 with_n(enode2(NK_COMPARE, 1, $1, $5), CT_LESS_EQU)); }
    | expression NOT BETWEEN expression AND expression
        { $$ = enode2(NK_OR, 1, with_n(enode2(NK_COMPARE, 1, $1, $4), CT_LESS),
                                with_n(enode2(NK_COMPARE, 1, $1, $6), CT_GREATER)); }
    | column_name NOT BETWEEN expression AND expression
        { $$ = enode2(NK_OR, 1, with_n(enode2(NK_COMPARE, 1, $1, $4), CT_LESS),
                                with_n(enode2(NK_COMPARE, 1, $1, $6), CT_GREATER)); }
    ;

in_predicate
    : expression IN_ in_predicate_0           { $$ = enode2(NK_IN, 1, $1, $3); }
    | expression NOT IN_ in_predicate_0       { $$ = enode1(NK_NOT, 1, enode2(NK_IN, 1, $1, $4)); }
    | column_name NOT IN_ in_predicate_0      { $$ = enode1(NK_NOT, 1, enode2(NK_IN, 1, $1, $4)); }
    ;

in_predicate_0
    : '(' value_spec_list ')'  { $$ = $2; }
    | subquery
    ;

like_predicate
    : column_name LIKE value_spec                          { $$ = enode2(NK_LIKE, 1, $1, $3); }
    | column_name LIKE value_spec ESCAPE value_spec        { $$ = enode3(NK_LIKE, 1, $1, $3, $5); }
    | column_name NOT LIKE value_spec                      { $$ = enode1(NK_NOT, 1, enode2(NK_LIKE, 1, $1, $4)); }
    | column_name NOT LIKE value_spec ESCAPE value_spec    { $$ = enode1(NK_NOT, 1, enode3(NK_LIKE, 1, $1, $4, $6)); }
    ;

null_predicate
    : column_name IS NULL_       { $$ = enode1(NK_NULLTEST, 1, $1); }
    | column_name IS NOT NULL_   { $$ = enode1(NK_NOT, 1, enode1(NK_NULLTEST, 1, $1)); }
    ;

quantified_predicate
    : expression comparison_operator allany subquery  { $$ = with_n(enode3(NK_COMPARE, 1, $1, $4, $3), $2); }
    ;

allany
    : ALL   { $$ = with_n(enode1(NK_CLAUSE, CL_ALL, leaf(LF_STRING, "ALL")), 1); }
    | ANY   { $$ = with_n(enode1(NK_CLAUSE, CL_ANY, leaf(LF_STRING, "ANY")), 0); }
    | SOME  { $$ = with_n(enode1(NK_CLAUSE, CL_ANY, leaf(LF_STRING, "ANY")), 0); }
    ;

exists_predicate : EXISTS subquery { $$ = enode1(NK_CLAUSE, CL_EXISTS, $2); } ;

/* ---- values ---- */

expression
    : term
    | expression '+' term     { $$ = enode2(NK_ADD, 0, $1, $3); }
    | expression '-' term     { $$ = enode2(NK_SUB, 0, $1, $3); }
    | expression _CNC_ term   { $$ = enode2(NK_CONCATOP, 2, $1, $3); }
    ;

term
    : factor
    | term '*' factor   { $$ = enode2(NK_MUL, 0, $1, $3); }
    | term '/' factor   { $$ = enode2(NK_DIV, 0, $1, $3); }
    ;

factor
    : primaryn
    | '+' primaryn   { $$ = $2; }
    | '-' primaryn   { $$ = signed_node(NK_NEG, $2); }
    ;

primaryn
    : column_name
    | '?'                       { $$ = leaf(LF_PARAM, nullptr); }
    | literal
    | set_function_reference    { $$ = $1; if (current_list) current_list->functions = 1; }
    | scalar_function
    | USER                      { $$ = leaf(LF_USER, "USER"); }
    | '(' expression ')'        { $$ = $2; }
    | fetch_target
    ;

set_function_reference
    : function '(' '*' ')'
        {
          if ($1 != NK_COUNT) { parse_abort_code = -1; YYABORT; }
          $$ = enode1(NK_COUNTALL, 0, nullptr);
        }
    | distinct_function
    | all_function
    ;

function
    : AVG    { $$ = NK_AVG; }
    | COUNT  { $$ = NK_COUNT; }
    | MAX    { $$ = NK_MAX; }
    | MIN    { $$ = NK_MIN; }
    | SUM    { $$ = NK_SUM; }
    ;

all_function
    : function '(' expression ')'       { $$ = enode1($1, 0, $3); }
    | function '(' ALL expression ')'   { $$ = enode1($1, 0, $4); }
    ;

distinct_function
    : function '(' DISTINCT column_name ')'  { $$ = enode2($1, 0, $4, nullptr); }
    ;

scalar_function
    : FUNCTIONNAME '(' ')' '}'   { $$ = enode2(NK_CLAUSE, CL_FUNCTION_NO_ARGS, $1, nullptr); }
    | FUNCTIONNAME '(' odbcfn_argument ')' '}'   { $$ = enode2(NK_CLAUSE, CL_FUNCTION, $1, $3); }
    | FUNCTIONNAME '(' odbcfn_argument ',' odbcfn_argument ')' '}'   { $$ = enode3(NK_CLAUSE, CL_FUNCTION, $1, $3, $5); }
    | FUNCTIONNAME '(' odbcfn_argument ',' odbcfn_argument ',' odbcfn_argument ')' '}'
        { $$ = enode4(NK_CLAUSE, CL_FUNCTION, $1, $3, $5, $7); }
    ;

odbcfn_argument
    : literal          { $$ = with_n($1, 0); }
    | sql_data_type
    | scalar_function
    | column_name
    ;

sql_data_type
    : SQL_DATE        { $$ = with_n(leaf(LF_STRING, "SQL_DATE"), 47); }
    | SQL_TIMESTAMP   { $$ = with_n(leaf(LF_STRING, "SQL_TIMESTAMP"), 54); }
    ;

literal
    : CHARACTER_STRING_LITERAL | numeric_literal | DATE_LITERAL | TIME_LITERAL | TIMESTAMP_LITERAL
    | BINARY_LITERAL
    ;

numeric_literal : UNSIGNED_INTEGER | EXACT_NUMERIC_LITERAL | APPROXIMATE_NUMERIC_LITERAL ;

value_spec
    : '?'            { $$ = leaf(LF_PARAM, nullptr); }
    | value_spec_0
    | NULL_          { $$ = leaf(LF_NULL, nullptr); }
    | USER           { $$ = leaf(LF_USER, nullptr); }
    | fetch_target
    ;

value_spec_0
    : sign literal   { $$ = signed_node($1, $2); }
    | literal
    ;

value_spec_list
    : value_spec                       { $$ = list1($1); }
    | value_spec_list ',' value_spec   { $$ = list_add($1, $3); }
    ;

sign
    : '+'   { $$ = NK_POS; }
    | '-'   { $$ = NK_NEG; }
    ;

/* ---- names ---- */

user_defined_name : USER_DEFINED_NAME | CHARACTER_STRING_LITERAL ;

table_name
    : user_defined_name                                 { $$ = table_node($1, nullptr); }
    | user_defined_name '.' user_defined_name           { $$ = table_node($3, $1); }
    | '.' user_defined_name '.' user_defined_name       { $$ = table_node($4, $2); }
    ;

column_name
    : USER_DEFINED_NAME                                                     { $$ = column($1, nullptr, nullptr, 1); }
    | user_defined_name '.' user_defined_name                               { $$ = column($3, $1, nullptr, 2); }
    | user_defined_name '.' user_defined_name '.' user_defined_name         { $$ = column($5, $3, $1, 3); }
    | '.' user_defined_name '.' user_defined_name '.' user_defined_name     { $$ = column($6, $4, $2, 3); }
    ;

column_name_list
    : column_name                         { $$ = list1($1); }
    | column_name_list ',' column_name    { $$ = list_add($1, $3); }
    ;

column_identifier_list
    : user_defined_name                               { $$ = list1($1); }
    | column_identifier_list ',' user_defined_name    { $$ = list_add($1, $3); }
    ;

user_name_list
    : user_defined_name                       { $$ = list1($1); }
    | user_name_list ',' user_defined_name    { $$ = list_add($1, $3); }
    ;

privilege_column_list
    : user_defined_name                              { $$ = list1($1); }
    | privilege_column_list ',' user_defined_name    { $$ = list_add($1, $3); }
    ;

index_name : user_defined_name { $$ = enode1(NK_CONCAT, 2, $1); } ;

index_name_0
    : user_defined_name '.' user_defined_name
        { $$ = enode4(NK_CONCAT, 2, $1, nullptr, nullptr, $3); }
    | user_defined_name '.' user_defined_name '.' user_defined_name
        { $$ = enode4(NK_CONCAT, 2, $3, $1, nullptr, $5); }
    ;

/* ---- data definition ---- */

create_table_statement
    : CREATE TABLE table_name '(' column_element_list ')'                     { $$ = enode3(NK_CLAUSE, CL_CREATE_TABLE, $3, $5, nullptr); }
    | CREATE TABLE table_name '(' column_element_list ')' create_table_size   { $$ = enode3(NK_CLAUSE, CL_CREATE_TABLE, $3, $5, $7); }
    ;

column_element_list
    : column_element                           { $$ = list1($1); }
    | column_element_list ',' column_element   { $$ = list_add($1, $3); }
    ;

column_element
    : column_definition
    | CONSTRAINT user_defined_name table_constraint_definition   { $$ = enode2(NK_CLAUSE, CL_NAMED_CONSTRAINT, $2, $3); }
    | table_constraint_definition
    ;

column_definition
    : user_defined_name data_type opt_default opt_column_constraints
        { $$ = enode4(NK_CLAUSE, CL_COLUMN_DEF, $1, $2, $3, $4); }
    ;

opt_default
    : %empty             { $$ = nullptr; }
    | DEFAULT default_value   { $$ = $2; }
    ;

opt_column_constraints
    : %empty { $$ = nullptr; }
    | column_constraint_definition_list
    ;

column_constraint_definition_list
    : column_constraint_item                                       { $$ = list1($1); }
    | column_constraint_definition_list column_constraint_item     { $$ = list_add($1, $2); }
    ;

column_constraint_item : column_constraint_definition | column_constraintname_definition ;

column_constraintname_definition
    : CONSTRAINT user_defined_name column_constraint_definition  { $$ = enode2(NK_CLAUSE, CL_NAMED_CONSTRAINT, $2, $3); }
    ;

column_constraint_definition
    : NOT NULL_          { $$ = enode1(NK_CLAUSE, CL_NOT_NULL, nullptr); }
    | NULL_              { $$ = enode1(NK_CLAUSE, CL_NULL, nullptr); }
    | UNIQUE             { $$ = enode1(NK_CLAUSE, CL_UNIQUE, nullptr); }
    | PRIMARY KEY        { $$ = enode1(NK_CLAUSE, CL_PRIMARY_KEY, nullptr); }
    | REFERENCES table_name opt_referenced_columns
        { $$ = $3 ? enode2(NK_CLAUSE, CL_REFERENCES, $2, $3) : enode1(NK_CLAUSE, CL_REFERENCES, $2); }
    | CHECK '(' search_condition ')'   { $$ = enode1(NK_CLAUSE, CL_CHECK, $3); }
    ;

table_constraint_definition
    : UNIQUE '(' column_identifier_list ')'        { $$ = enode1(NK_CLAUSE, CL_UNIQUE, $3); }
    | PRIMARY KEY '(' column_identifier_list ')'   { $$ = enode1(NK_CLAUSE, CL_PRIMARY_KEY, $4); }
    | CHECK '(' search_condition ')'               { $$ = enode1(NK_CLAUSE, CL_CHECK, $3); }
    | FOREIGN KEY referenced_columns REFERENCES table_name opt_referenced_columns
        { $$ = $6 ? enode3(NK_CLAUSE, CL_FOREIGN_KEY, $3, $5, $6) : enode2(NK_CLAUSE, CL_FOREIGN_KEY, $3, $5); }
    | NESTED KEY referenced_columns REFERENCES table_name  { $$ = enode2(NK_CLAUSE, CL_NESTED_KEY, $3, $5); }
    ;

referenced_columns : '(' column_identifier_list ')' { $$ = $2; } ;

opt_referenced_columns
    : %empty { $$ = nullptr; }
    | referenced_columns
    ;

default_value
    : default_value_0
    | NULL_   { $$ = leaf(LF_NULL, nullptr); }
    | USER    { $$ = leaf(LF_USER, nullptr); }
    ;

default_value_0
    : sign literal   { $$ = enode1($1, 0, $2); }
    | literal
    ;

opt_length
    : %empty               { $$ = nullptr; }
    | '(' UNSIGNED_INTEGER ')'  { $$ = $2; }
    ;

data_type
    : CHARACTER opt_length                          { $$ = enode1(NK_TYPE, 3, $2); }
    | CHAR_ opt_length                              { $$ = enode1(NK_TYPE, 3, $2); }
    | CHARACTER VARYING '(' UNSIGNED_INTEGER ')'    { $$ = enode1(NK_TYPE, 15, $4); }
    | CHAR_ VARYING '(' UNSIGNED_INTEGER ')'        { $$ = enode1(NK_TYPE, 15, $4); }
    | VARCHAR '(' UNSIGNED_INTEGER ')'              { $$ = enode1(NK_TYPE, 15, $3); }
    | LONG_ VARCHAR                                 { $$ = enode1(NK_TYPE, 15, nullptr); }
    | LONGVARCHAR opt_length                        { $$ = enode1(NK_TYPE, 15, $2); }
    | DECIMAL decimal_args                          { $$ = $<nval>2; }
    | NUMERIC decimal_args                          { $$ = $<nval>2; }
    | DEC decimal_args                              { $$ = $<nval>2; }
    | SMALLINT                                      { $$ = enode1(NK_TYPE, 11, nullptr); }
    | INTEGER                                       { $$ = enode1(NK_TYPE, 8, nullptr); }
    | INT_                                          { $$ = enode1(NK_TYPE, 8, nullptr); }
    | BIT                                           { $$ = enode1(NK_TYPE, 2, nullptr); }
    | BIGINT                                        { $$ = enode1(NK_TYPE, 1, nullptr); }
    | FLOAT_ opt_length                             { $$ = enode1(NK_TYPE, 7, $2); }
    | DOUBLE PRECISION                              { $$ = enode1(NK_TYPE, 6, nullptr); }
    | REAL                                          { $$ = enode1(NK_TYPE, 10, nullptr); }
    | BINARY '(' UNSIGNED_INTEGER ')'               { $$ = enode1(NK_TYPE, 0, $3); }
    | VARBINARY '(' UNSIGNED_INTEGER ')'            { $$ = enode1(NK_TYPE, 14, $3); }
    | LONGVARBINARY '(' UNSIGNED_INTEGER ')'        { $$ = enode1(NK_TYPE, 9, $3); }
    | DATE                                          { $$ = enode1(NK_TYPE, 4, nullptr); }
    | TIME                                          { $$ = enode1(NK_TYPE, 13, nullptr); }
    | TIMESTAMP                                     { $$ = enode1(NK_TYPE, 12, nullptr); }
    | MONEY                                         { $$ = enode1(NK_TYPE, 16, nullptr); }
    ;

decimal_args
    : %empty                                        { $<nval>$ = enode2(NK_TYPE, 5, nullptr, nullptr); }
    | '(' UNSIGNED_INTEGER ')'                           { $<nval>$ = enode2(NK_TYPE, 5, $2, nullptr); }
    | '(' UNSIGNED_INTEGER ',' UNSIGNED_INTEGER ')'      { $<nval>$ = enode2(NK_TYPE, 5, $2, $4); }
    ;

create_table_size
    : user_defined_name UNSIGNED_INTEGER
        { if (cistrcmp($1->id, "MODULO") == 0) { $2->cnt = 0; $$ = $2; } else $$ = $1; }
    | user_defined_name '(' create_table_storage_l ')'
        { $$ = cistrcmp($1->id, "STORAGE") == 0 ? $3 : $1; }
    ;

create_table_storage_l
    : create_table_storage
    | create_table_storage_l create_table_storage   { $$ = $1 ? $1 : $2; }
    ;

create_table_storage : user_defined_name storage_val { $$ = storage_name($1, $2); } ;

storage_val
    : UNSIGNED_INTEGER     { $$ = storage_val($1, UNSIGNED_INTEGER); }
    | UNSIGNED_INTEGER_K   { $$ = storage_val($1, UNSIGNED_INTEGER_K); }
    | UNSIGNED_INTEGER_M   { $$ = storage_val($1, UNSIGNED_INTEGER_M); }
    ;

create_index_statement
    : CREATE INDEX index_name ON table_name '(' column_index_list ')'          { $$ = with_n(enode3(NK_CLAUSE, CL_CREATE_INDEX, $3, $5, $7), 0); }
    | CREATE UNIQUE INDEX index_name ON table_name '(' column_index_list ')'   { $$ = with_n(enode3(NK_CLAUSE, CL_CREATE_INDEX, $4, $6, $8), 1); }
    ;

column_index_list
    : column_index                         { $$ = list1($1); }
    | column_index_list ',' column_index   { $$ = list_add($1, $3); }
    ;

column_index
    : user_defined_name       { $$ = with_n(enode1(NK_CLAUSE, CL_INDEX_COLUMN, $1), 0); }
    | user_defined_name ASC   { $$ = with_n(enode1(NK_CLAUSE, CL_INDEX_COLUMN, $1), 0); }
    ;

drop_index_statement
    : DROP INDEX index_name FROM table_name   { $$ = enode2(NK_CLAUSE, CL_DROP_INDEX, $3, $5); }
    | DROP INDEX index_name_0                 { $$ = enode1(NK_CLAUSE, CL_DROP_INDEX, $3); }
    ;

create_view_statement
    : CREATE VIEW table_name create_view_statement_0 AS select_spec_term
        { close_level($6, 3); $$ = with_n(enode3(NK_CLAUSE, CL_CREATE_VIEW, $3, $4, $6), 0); }
    | CREATE VIEW table_name AS select_spec_term
        { close_level($5, 3); $$ = with_n(enode2(NK_CLAUSE, CL_CREATE_VIEW, $3, $5), 0); }
    ;

create_view_statement_0 : '(' column_identifier_list ')' { $$ = $2; } ;

drop_table_statement : DROP TABLE table_name opt_cascaderestrict { $$ = with_n(enode1(NK_CLAUSE, CL_DROP_TABLE, $3), $4); } ;
drop_view_statement  : DROP VIEW table_name opt_cascaderestrict  { $$ = with_n(enode1(NK_CLAUSE, CL_DROP_VIEW, $3), $4); } ;

opt_cascaderestrict
    : %empty { $$ = 0; }
    | cascaderestrict
    ;

cascaderestrict
    : CASCADE    { $$ = 0; }
    | RESTRICT   { $$ = 1; }
    ;

opt_restrict : %empty | RESTRICT ;

alter_table_statement
    : ALTER TABLE table_name alter_table_statement_0   { $$ = enode2(NK_CLAUSE, CL_ALTER_TABLE, $3, $4); }
    ;

alter_table_statement_0
    : ADD column_definition                                     { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $2, nullptr), 263); }
    | ADD COLUMN column_definition                              { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $3, nullptr), 263); }
    | ADD table_constraint_definition                           { $$ = with_n(enode1(NK_CLAUSE, CL_ALTER_ADD, $2), 553); }
    | ADD CONSTRAINT user_defined_name table_constraint_definition  { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $4, $3), 553); }
    | ALTER user_defined_name alter_column_action               { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $2, $3), 265); }
    | ALTER COLUMN user_defined_name alter_column_action        { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $3, $4), 265); }
    | DROP CONSTRAINT user_defined_name opt_restrict            { $$ = with_n(enode1(NK_CLAUSE, CL_ALTER_ADD, $3), 597); }
    | DROP user_defined_name opt_restrict                       { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $2, nullptr), 307); }
    | DROP COLUMN user_defined_name opt_restrict                { $$ = with_n(enode2(NK_CLAUSE, CL_ALTER_ADD, $3, nullptr), 307); }
    ;

alter_column_action
    : SET default_value           { $$ = $2; }
    | SET DEFAULT default_value   { $$ = $3; }
    | DROP DEFAULT                { $$ = nullptr; }
    ;

/* ---- privileges ---- */

grant_statement
    : GRANT grant_statement_0 ON grant_or_revoke_table_name TO grant_statement_1
        { with_n($4, 0); $$ = enode3(NK_CLAUSE, CL_GRANT, $2, $4, $6); }
    ;

grant_statement_0
    : ALL PRIVILEGES         { $$ = enode1(NK_CLAUSE, CL_GRANT_PRIVILEGES, nullptr); }
    | grant_privilege_list   { $$ = enode1(NK_CLAUSE, CL_GRANT_PRIVILEGES, $1); }
    ;

grant_privilege_list
    : grant_or_revoke_privilege                            { $$ = list1($1); }
    | grant_privilege_list ',' grant_or_revoke_privilege   { $$ = list_add($1, $3); }
    ;

revoke_privilege_list
    : grant_or_revoke_privilege                             { $$ = list1($1); }
    | revoke_privilege_list ',' grant_or_revoke_privilege   { $$ = list_add($1, $3); }
    ;

grant_or_revoke_privilege
    : DELETE                             { $$ = enode1(NK_CLAUSE, CL_PRIV_DELETE, nullptr); }
    | INSERT opt_privilege_columns       { $$ = enode1(NK_CLAUSE, CL_PRIV_INSERT, $2); }
    | SELECT                             { $$ = enode1(NK_CLAUSE, CL_PRIV_SELECT, nullptr); }
    | UPDATE opt_privilege_columns       { $$ = enode1(NK_CLAUSE, CL_PRIV_UPDATE, $2); }
    | REFERENCES opt_privilege_columns   { $$ = enode1(NK_CLAUSE, CL_PRIV_REFERENCES, $2); }
    ;

opt_privilege_columns
    : %empty                        { $$ = nullptr; }
    | '(' privilege_column_list ')'      { $$ = $2; }
    ;

grant_or_revoke_table_name
    : TABLE table_name   { $$ = $2; }
    | table_name
    ;

grant_statement_1
    : PUBLIC           { $$ = enode1(NK_CLAUSE, CL_GRANTEES, nullptr); }
    | user_name_list   { $$ = enode1(NK_CLAUSE, CL_GRANTEES, $1); }
    ;

revoke_statement : REVOKE revoke_statement_0 { $$ = with_n($2, 0); } ;

revoke_statement_0
    : revoke_statement_1 ON grant_or_revoke_table_name FROM grant_statement_1 opt_cascaderestrict
        { $$ = enode3(NK_CLAUSE, CL_REVOKE, $1, $3, $5); }
    ;

revoke_statement_1
    : ALL PRIVILEGES          { $$ = enode1(NK_CLAUSE, CL_REVOKE_PRIVILEGES, nullptr); }
    | revoke_privilege_list   { $$ = enode1(NK_CLAUSE, CL_REVOKE_PRIVILEGES, $1); }
    ;

%%

void yyerror(const char*) {}

// The parser's entry: 0 accepted, 1 syntax error, 2 stack exhausted, -1 a set function other than
// COUNT over '*', 33 a second statement in ESQLC mode.
#undef yyparse
int yyparse(void) {
    parse_abort_code = 0;
    int r = sql_grammar_parse();
    if (r != 0 && parse_abort_code) return parse_abort_code;
    return r;
}

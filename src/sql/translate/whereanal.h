// WHERE and HAVING analysis: the cost weights of predicates and the result types of operators.
#pragma once
#include "sql/exec/nodes.h"
#include "sql/support/sqltypes.h"

// Predicate weights: OverheadPenalty is added up, Probability multiplied (about 1/Probability of the
// rows pass).
extern const TPenaltyInfo EQPenalty, NEQPenalty, CMPPenalty, LikePenalty, InPenalty, ExistsPenalty,
    SubqCorrelPenalty, AnyAllPenalty, SubqSimplePenalty, ArithPenalty;

void AddPenaltyInfo(TPenaltyInfo* total, const TPenaltyInfo* added);
// The weight of an IN list of n distinct values: an overhead growing with the search of a sorted
// set, and a pass rate falling with the list's length.
TPenaltyInfo InListPenalty(int n);
// The digits after the decimal point of a number's text.
int Scale(const char* number);

// A DECIMAL of the given precision and scale.
TValueType DecimalType(int precision, int scale);

// The SQL type of an operator's result (NK_ADD, NK_SUB, NK_MUL, NK_DIV, NK_CONCATOP) from its
// operands' types; 0, or message 11 when the types do not combine.
int GetNodeType(int kind, const TValueType* left, const TValueType* right, TValueType* result);

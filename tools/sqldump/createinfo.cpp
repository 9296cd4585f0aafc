// Text dump of a table description (the plan display of table-changing nodes).
#include "sqldump.h"

#include <cstdio>

// Prints a table description to standard error as plain text, for reading rather than parsing.
// PrintCreateInfo drives the rest: it writes the names, walks the linked list of fields, then
// prints the key, not-null and unique column sets through PrintColumnList. Absent strings come out
// as empty text, and absent lists or sets are skipped, so a partly filled description can still be
// printed. Nothing here changes or frees the description.
static const char* text(const char* s) { return s ? s : ""; }

void PrintType(const TValueType* t) {
    switch (t->TypeId) {
    case ID_DECIMAL:
        // Integer types have no id of their own here: scale 0 with precision 5 or 10 selects the
        // integer names. Precision 5 with scale 2 falls through to " DECIMAL 5,2".
        if (t->type_desc.num_type.scale == 0 && t->type_desc.num_type.precision == 5)
            fprintf(stderr, " SMALLINT ");
        else if (t->type_desc.num_type.scale == 0 && t->type_desc.num_type.precision == 10)
            fprintf(stderr, " INTEGER  ");
        else
            fprintf(stderr, " DECIMAL %d,%d", t->type_desc.num_type.precision, t->type_desc.num_type.scale);
        break;
    case ID_CHAR: fprintf(stderr, " CHAR %d", t->type_desc.char_type.length); break;
    case ID_VARCHAR:
        // A negative length marks a varchar without a stated limit, so it is never printed as a
        // number.
        if (t->type_desc.char_type.length < 0)
            fprintf(stderr, " LONGVARCHAR ");
        else
            fprintf(stderr, " VARCHAR %d", t->type_desc.char_type.length);
        break;
    case ID_DATE: fprintf(stderr, " DATE "); break;
    case ID_TIME: fprintf(stderr, " TIME "); break;
    case ID_TIMESTAMP: fprintf(stderr, " TIMESTAMP "); break;
    default: fprintf(stderr, " UNKNOWN TYPE "); break;
    }
}

void PrintColumnList(const TColumnsSet* set) {
    if (!set) return;
    if (!set->ColumnsNames) fprintf(stderr, " Names are absent \n");
    if (!set->ColumnsNumbers) fprintf(stderr, " Numbers are absent \n");
    // Both arrays are indexed up to the same count, so each one present must hold at least that
    // many entries. With both present, a column takes two lines, its name and then its number.
    for (int i = 0; i < set->number; i++) {
        if (set->ColumnsNames) fprintf(stderr, "%s\n", text(set->ColumnsNames[i]));
        if (set->ColumnsNumbers) fprintf(stderr, "%d\n", set->ColumnsNumbers[i]);
    }
}

void PrintAttributeItem(const TAttributeItem* a) {
    fprintf(stderr, "Information about SQL field : %s\n", text(a->AttributeName));
    fprintf(stderr, "=========================================\n");
    fprintf(stderr, "TYPE :");
    PrintType(&a->AttributeType);
    fprintf(stderr, "\n");
    if (a->DefaultValue) fprintf(stderr, "Default value is : %s\n", a->DefaultValue);
    if (!a->Nullable) fprintf(stderr, "NOT NULL\n");
    // The flag has three states: 1 is the primary key, any other nonzero value is unique, and 0
    // prints nothing.
    if (a->PrimaryKeyFlg == 1)
        fprintf(stderr, " PRIMARY KEY \n");
    else if (a->PrimaryKeyFlg)
        fprintf(stderr, "UNIQUE\n");
}

void PrintCreateInfo(const TCreateInfo* info) {
    if (!info) return;
    fprintf(stderr, "Create Information for base : %s\n", text(info->SQLname));
    fprintf(stderr, "Tesk file                   : %s\n", text(info->TeskFile));
    fprintf(stderr, "Tesk account                : %s\n", text(info->Account));
    fprintf(stderr, "\n");
    fprintf(stderr, "Field list : %s\n", text(info->Macro));
    fprintf(stderr, "Information about fields :\n");
    fprintf(stderr, "==========================\n");
    if (info->AttributeList)
        for (const TAttributeItem* a = info->AttributeList->first; a; a = a->next) PrintAttributeItem(a);
    if (info->PrimaryKeys) {
        fprintf(stderr, "Primary Key Set \n");
        fprintf(stderr, "================\n");
        PrintColumnList(info->PrimaryKeys);
    }
    // The count and the array are both checked, so a positive count with a null array prints no
    // heading.
    if (info->NotNullNumber > 0 && info->NotNulls) {
        fprintf(stderr, "Not NULL set   \n");
        fprintf(stderr, "================\n");
        for (int i = 0; i < info->NotNullNumber; i++) PrintColumnList(info->NotNulls[i]);
    }
    if (info->UniquesNumber > 0 && info->UniquesSets) {
        fprintf(stderr, "Uniques  sets   \n");
        fprintf(stderr, "================\n");
        // The blank line after each set keeps multi-column sets apart, since PrintColumnList puts
        // no separator between them.
        for (int i = 0; i < info->UniquesNumber; i++) {
            PrintColumnList(info->UniquesSets[i]);
            fprintf(stderr, "\n");
        }
    }
}

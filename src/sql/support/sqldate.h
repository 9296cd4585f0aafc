// Dates as day numbers (day 0 is 31 December 1967) and times as seconds after midnight: calendar
// arithmetic, texts, the system clock, and the ODBC date and time functions and CONVERT.
#pragma once
#include <ctime>

typedef struct tagDateTime_Fields {
    int year, month, day, hour, minute, second;
    int bValidDate, bValidTime;
} DateTimeFields;

extern const int M[13];
extern char date_delimiter, time_delimiter, separator;

int countdays(int day, int month, int year);
int InternalDate(int num, int* year, int* month, int* day, int* julian);
int InternalTime(int num, int* hour, int* minute, int* second);
int totalseconds(int hours, int minutes, int seconds);
char* date2string(int num);
char* time2string(int num);
char* timestamp2string(const char* stored);
char* date2str(int num);
void ParseDateTimeString(DateTimeFields* fields, char* text);
int GetCurrentDateTime(struct tm* out);
int _GetSystemTime(char* buffer);
int GetSystemDate(void);
int GetSystemTimestamp(char* buffer);

// One ODBC date or time function. With iInputType 17 pInput points at a typed value (TSingleValue) of
// run-time type iInputDataType; otherwise it is a C text. pOutput is a char** (buffer of iCurrentLen
// bytes, reallocated when too small) for DAYNAME and MONTHNAME, an int* for the other functions.
// Returns the size of the output buffer.
int ODBCTimeDateInfo(void* pOutput, void* pInput, int iInputDataType, int iInputType, int FuncId, int iCurrentLen);

// CONVERT to a date (ConvId 47) or a timestamp (54). pInput points at a TSingleValue: a day number
// (AsInt) when InputType is 4 (ID_DATE), otherwise a text (AsCharPtr). pOutput holds 11 or 20 bytes.
int ODBCConvert(char* pOutput, void* pInput, int ConvId, int InputType, int iCurrentLen);
// CONVERT to a date as a day number (what a date value holds), from the same input as ODBCConvert;
// the null date when no date results (errorc tells why).
int ODBCConvertToDay(void* pInput, int InputType);
// The text of a typed value (TSingleValue of run-time type `type`) that the date and time functions
// read: a new string, or null for a null value.
char* ODBCValueText(union tagSingleValue* v, int type);

// A date of the form yyyy-mm-dd with a month of 1..12 and a day that the month has (leap years
// counted): 1, else 0.
int ValidCalendarDate(int year, int month, int day);

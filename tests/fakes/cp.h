// Recording stand-in for the host-program interface functions that the client API slave calls.
//
// Each call is recorded as one line of text, kept in memory and, when the environment variable
// FAKE_CP_LOG names a file, appended to that file (so a test can read what a slave process did).
// The log-on result is scripted in process with fake_cp_script_logon, or for a slave process by
// the environment variable FAKE_CP_LOGON: "ok" (default), or "fail" (-1, _CP_errno left alone),
// or "fail:N" (-1 with _CP_errno = N).
#pragma once
#include <string>
#include <vector>

void fake_cp_reset();
void fake_cp_script_logon(int result, int err = 0);
const std::vector<std::string>& fake_cp_calls();
// Strings made by _CP_mkstr and not yet released.
int fake_cp_live_strings();

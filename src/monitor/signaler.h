// The request to the machine's signaler (sysctl.cpp), apart from the rest of system control: the
// pool asks it for a flush when a frame fault finds no free buffer.
#pragma once

extern "C" {
// A request to the machine's signaler (command and two arguments); 0 sent, -1 not sent.
int send_msg(int command, int arg1, int arg2);
}

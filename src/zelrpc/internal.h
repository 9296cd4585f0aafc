// Entries shared by the codec and the connection layer of the Zelrpc library only.
#pragma once

// Clears connection slots 1 .. 1,023 (called once by qzrpc_init).
void qzrpc_clear_connections(void);

// The demo's own layout of the shared block. The DLL defines none: the
// processes that share the block agree on one, as these two programs do.
#pragma once
#include <windows.h>

struct DemoBlock {
    char request[256]; // written by the add-in
    char reply[256];   // written by the agent
};

// Sent by the add-in to the spy window once the request is in the block.
const UINT kDemoRequest = WM_APP + 1;

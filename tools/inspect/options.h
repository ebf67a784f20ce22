// The command line of spybridge-inspect.
#pragma once

#include "report.h"

namespace inspect {

// Fills `o` from the wide command line. -1 when the tool is to run; else the
// exit code (0 after --help, kBadArgs after printing the bad value and the
// usage).
int parseOptions(int argc, wchar_t **argv, Options *o);

} // namespace inspect

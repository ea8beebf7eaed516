// Values at the edges of types and schema objects a destination refuses, moved between
// SQLite files and CSV directories by the real orv5_datapump.
#include "tests/support/pump.h"

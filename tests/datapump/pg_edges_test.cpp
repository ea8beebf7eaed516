// Values at the edges of types and schema objects a destination refuses, moved to and
// from PostgreSQL by the real orv5_datapump.
#include "tests/support/pump.h"

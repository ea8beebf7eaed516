// Values at the edges of types and schema objects a destination refuses, moved to and
// from MariaDB by the real orv5_datapump.
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"

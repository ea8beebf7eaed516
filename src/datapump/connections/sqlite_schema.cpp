#include "datapump/connections/sqlite_schema.h"

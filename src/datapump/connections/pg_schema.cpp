#include "datapump/connections/pg_schema.h"

// (filled in with the PostgreSQL catalog reading and DDL)
#pragma once

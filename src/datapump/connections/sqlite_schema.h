// (filled in with the SQLite catalog reading and DDL)
#pragma once

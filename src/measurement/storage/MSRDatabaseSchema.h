#pragma once
// The thirteen tables of the measurement database: for each, its elementary columns (the CREATE TABLE
// list, in order), the nullable columns added later by ALTER TABLE, and the columns whose declared type
// changed since the table was first created.
#include <string>
#include <vector>

#include "measurement/storage/MSRSqliteStore.h"

struct MSRDatabaseTableSchema {
  std::string name;
  MSRSqliteStore::ColumnInfo elementaryColumns;
  MSRSqliteStore::ColumnInfo addOnColumns;
  MSRSqliteStore::ModifyColumnInfo modifyColumns;
};

const std::vector<MSRDatabaseTableSchema>& MSRDatabaseTableSchemas();

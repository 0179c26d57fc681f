-- The data profiles' key onto data.hash named a column that no unique index
-- covers (several data rows share a content hash), so SQLite's integrity
-- tools (PRAGMA foreign_key_check) stopped at this table on every store. The
-- table is made again without the key, its rows kept; the mapping still joins
-- each profile to its data by the hash. Other databases never held the key.
-- The whole file runs in one transaction. Earlier releases committed its
-- CREATE TABLE alone, so a process killed during the copy left the new
-- table empty beside the untouched old one; it is dropped first and made
-- again from the old table, which still holds every row.

DROP TABLE IF EXISTS zq_datafeatureprofile_rebuilt;

CREATE TABLE zq_datafeatureprofile_rebuilt (
	id INTEGER NOT NULL,
	hash VARCHAR,
	created TIMESTAMP,
	feature VARCHAR,
	condition VARCHAR,
	type INTEGER,
	distinct_values INTEGER,
	maximum_value FLOAT,
	minimum_value FLOAT,
	num_missing_values INTEGER,
	percentage_missing_values FLOAT,
	PRIMARY KEY (id)
);
INSERT INTO zq_datafeatureprofile_rebuilt (id, hash, created, feature, condition, type, distinct_values,
                                           maximum_value, minimum_value, num_missing_values,
                                           percentage_missing_values)
SELECT id, hash, created, feature, condition, type, distinct_values, maximum_value, minimum_value,
       num_missing_values, percentage_missing_values
  FROM datafeatureprofile;
DROP TABLE datafeatureprofile;
ALTER TABLE zq_datafeatureprofile_rebuilt RENAME TO datafeatureprofile;

-- The engine store's tables, as the table classes declare them
CREATE TABLE IF NOT EXISTS config (
	"key" VARCHAR NOT NULL,
	value JSON,
	PRIMARY KEY ("key")
);
CREATE TABLE IF NOT EXISTS migration (
	name VARCHAR NOT NULL,
	date TIMESTAMP,
	PRIMARY KEY (name)
);
CREATE TABLE IF NOT EXISTS schema_version (
	version INTEGER NOT NULL,
	PRIMARY KEY (version)
);
CREATE TABLE IF NOT EXISTS telemetry_event (
	user_id BLOB NOT NULL,
	session_id BLOB NOT NULL,
	timestamp TIMESTAMP NOT NULL,
	event_type VARCHAR,
	label VARCHAR,
	zorq_token VARCHAR,
	PRIMARY KEY (user_id, session_id, timestamp)
);
CREATE TABLE IF NOT EXISTS test_logs (
	run_id BLOB NOT NULL,
	test_name VARCHAR,
	test_params JSON,
	test_started TIMESTAMP,
	test_finished TIMESTAMP,
	result JSON,
	project VARCHAR,
	pipeline VARCHAR,
	PRIMARY KEY (run_id)
);

-- A cached event keeps its own identifier, and the flush sending it claims
-- it, so two flushes at once never send one event twice.
ALTER TABLE telemetry_event ADD COLUMN event_id VARCHAR;
ALTER TABLE telemetry_event ADD COLUMN claim VARCHAR;
ALTER TABLE telemetry_event ADD COLUMN claimed_at TIMESTAMP;

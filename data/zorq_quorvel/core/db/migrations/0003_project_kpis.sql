-- A project keeps its key performance indicators (a JSON text) and the key
-- of its final pipeline.
ALTER TABLE project ADD COLUMN kpis TEXT;
ALTER TABLE project ADD COLUMN final_pipeline_id VARCHAR;

-- One record per natural key. Concurrent first use could store a user, a
-- project, a scan type, a dataset or a model twice; every later look-up of
-- that key then failed. Each group of duplicates is merged into its oldest
-- row (the earliest created, then the smallest key; data rows carry no time
-- stamp and keep the smallest key): the rows that referred to a duplicate
-- are pointed at the kept row, the duplicates are removed, and a unique
-- index keeps the key single from then on.

DROP TABLE IF EXISTS zq_merge_integer;
DROP TABLE IF EXISTS zq_merge_text;
CREATE TEMPORARY TABLE zq_merge_integer (old_id INTEGER PRIMARY KEY, new_id INTEGER NOT NULL);
CREATE TEMPORARY TABLE zq_merge_text (old_id VARCHAR PRIMARY KEY, new_id VARCHAR NOT NULL);

-- users: by user name
INSERT INTO zq_merge_integer (old_id, new_id)
SELECT d.id, (SELECT MIN(k.id) FROM users k WHERE k.username = d.username)
  FROM users d
 WHERE EXISTS (SELECT 1 FROM users k WHERE k.username = d.username AND k.id < d.id);
UPDATE project SET owner_id = (SELECT m.new_id FROM zq_merge_integer m WHERE m.old_id = project.owner_id)
 WHERE owner_id IN (SELECT old_id FROM zq_merge_integer);
UPDATE contributor SET user_id = (SELECT m.new_id FROM zq_merge_integer m WHERE m.old_id = contributor.user_id)
 WHERE user_id IN (SELECT old_id FROM zq_merge_integer);
DELETE FROM users WHERE id IN (SELECT old_id FROM zq_merge_integer);
DELETE FROM zq_merge_integer;

-- scan types: by name
INSERT INTO zq_merge_integer (old_id, new_id)
SELECT d.id, (SELECT MIN(k.id) FROM scantype k WHERE k.name = d.name)
  FROM scantype d
 WHERE EXISTS (SELECT 1 FROM scantype k WHERE k.name = d.name AND k.id < d.id);
UPDATE scan SET scantype_id = (SELECT m.new_id FROM zq_merge_integer m WHERE m.old_id = scan.scantype_id)
 WHERE scantype_id IN (SELECT old_id FROM zq_merge_integer);
DELETE FROM scantype WHERE id IN (SELECT old_id FROM zq_merge_integer);

-- projects not marked deleted: by name
INSERT INTO zq_merge_text (old_id, new_id)
SELECT d.id,
       (SELECT k.id FROM project k
         WHERE k.name = d.name AND k.deleted IS NOT TRUE
         ORDER BY CASE WHEN k.created IS NULL THEN 0 ELSE 1 END, k.created, k.id
         LIMIT 1)
  FROM project d
 WHERE d.deleted IS NOT TRUE
   AND EXISTS (SELECT 1 FROM project k WHERE k.name = d.name AND k.deleted IS NOT TRUE AND k.id <> d.id);
DELETE FROM zq_merge_text WHERE old_id = new_id;
UPDATE snapshot SET project_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = snapshot.project_id)
 WHERE project_id IN (SELECT old_id FROM zq_merge_text);
UPDATE contributor SET project_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = contributor.project_id)
 WHERE project_id IN (SELECT old_id FROM zq_merge_text);
DELETE FROM project WHERE id IN (SELECT old_id FROM zq_merge_text);
DELETE FROM zq_merge_text;

-- models: by architecture and label
INSERT INTO zq_merge_text (old_id, new_id)
SELECT d.id,
       (SELECT k.id FROM model k
         WHERE COALESCE(k.architecture, '') = COALESCE(d.architecture, '')
           AND COALESCE(k.label, '') = COALESCE(d.label, '')
         ORDER BY CASE WHEN k.created IS NULL THEN 0 ELSE 1 END, k.created, k.id
         LIMIT 1)
  FROM model d
 WHERE EXISTS (SELECT 1 FROM model k
                WHERE COALESCE(k.architecture, '') = COALESCE(d.architecture, '')
                  AND COALESCE(k.label, '') = COALESCE(d.label, '') AND k.id <> d.id);
DELETE FROM zq_merge_text WHERE old_id = new_id;
UPDATE snapshot SET model_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = snapshot.model_id)
 WHERE model_id IN (SELECT old_id FROM zq_merge_text);
DELETE FROM model WHERE id IN (SELECT old_id FROM zq_merge_text);
DELETE FROM zq_merge_text;

-- datasets: by name and content hash; the kept row keeps one configuration
INSERT INTO zq_merge_text (old_id, new_id)
SELECT d.id,
       (SELECT MIN(k.id) FROM data k
         WHERE COALESCE(k.name, '') = COALESCE(d.name, '') AND COALESCE(k.hash, '') = COALESCE(d.hash, ''))
  FROM data d
 WHERE EXISTS (SELECT 1 FROM data k
                WHERE COALESCE(k.name, '') = COALESCE(d.name, '') AND COALESCE(k.hash, '') = COALESCE(d.hash, '')
                  AND k.id < d.id);
UPDATE snapshot SET data_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = snapshot.data_id)
 WHERE data_id IN (SELECT old_id FROM zq_merge_text);
UPDATE snapshot SET comparison_data_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = snapshot.comparison_data_id)
 WHERE comparison_data_id IN (SELECT old_id FROM zq_merge_text);
UPDATE dataconfig SET data_id = (SELECT m.new_id FROM zq_merge_text m WHERE m.old_id = dataconfig.data_id)
 WHERE data_id IN (SELECT old_id FROM zq_merge_text);
DELETE FROM dataconfig
 WHERE data_id IN (SELECT new_id FROM zq_merge_text)
   AND EXISTS (SELECT 1 FROM dataconfig c WHERE c.data_id = dataconfig.data_id AND c.id < dataconfig.id);
DELETE FROM data WHERE id IN (SELECT old_id FROM zq_merge_text);

DROP TABLE zq_merge_integer;
DROP TABLE zq_merge_text;

CREATE UNIQUE INDEX IF NOT EXISTS ux_users_username ON users (username);
CREATE UNIQUE INDEX IF NOT EXISTS ux_scantype_name ON scantype (name);
CREATE UNIQUE INDEX IF NOT EXISTS ux_project_name ON project (name) WHERE deleted IS NOT TRUE;
CREATE UNIQUE INDEX IF NOT EXISTS ux_model_architecture_label ON model (COALESCE(architecture, ''), COALESCE(label, ''));
CREATE UNIQUE INDEX IF NOT EXISTS ux_data_name_hash ON data (COALESCE(name, ''), COALESCE(hash, ''));

-- One histogram summary per dataset content: drop the later duplicates that
-- concurrent writers could leave, then let the hash be stored only once.
DELETE FROM chartsubmission
 WHERE hash IS NOT NULL
   AND id NOT IN (SELECT MIN(id) FROM chartsubmission WHERE hash IS NOT NULL GROUP BY hash);
CREATE UNIQUE INDEX IF NOT EXISTS ux_chartsubmission_hash ON chartsubmission (hash);

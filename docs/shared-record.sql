-- The shared update record on a PostgreSQL server, made by the database's administrator, and the
-- roles that give stations and readers no more than they need.
--
-- Run it once, as the owner of the database (or a superuser), in the database the stations name:
--
--     psql -v ON_ERROR_STOP=1 -d updates -f shared-record.sql
--
-- Then give each station a login of its own in the station role, and each person or report that
-- only reads a login in the reader role (the password goes to the station in PGPASSWORD or in
-- ~/.pgpass, never in the URL):
--
--     CREATE ROLE line4 LOGIN PASSWORD '...' IN ROLE orvi_station;
--     CREATE ROLE quality LOGIN PASSWORD '...' IN ROLE orvi_reader;
--
-- A station with these rights sends its rows and reads the record (orvi-kaleo-update history
-- --record, --sync); a reader reads. Neither makes or changes a table: the programs find the
-- tables here and check their version. A station that connects as a role that may create tables
-- in the schema makes them itself when they are absent, the same as below.
--
-- A record made at version 1 (before a released job's columns) is brought up to version 2 by a
-- station whose role owns the tables; otherwise the administrator runs, once, as the owner:
--
--     BEGIN;
--     ALTER TABLE updates ADD COLUMN IF NOT EXISTS job TEXT, ADD COLUMN IF NOT EXISTS job_sha256 TEXT,
--         ADD COLUMN IF NOT EXISTS job_signer TEXT;
--     UPDATE record_schema SET version = 2 WHERE version = 1;
--     COMMIT;

BEGIN;

-- The version of the tables, as the programs check it: 2.
CREATE TABLE record_schema (version INTEGER NOT NULL);
INSERT INTO record_schema (version) VALUES (2);

-- One row per device's update, as the local record keeps it; the id is the key, so that a row a
-- station sends twice is stored once.
CREATE TABLE updates (
    id TEXT PRIMARY KEY,
    started TIMESTAMPTZ NOT NULL,
    ended TIMESTAMPTZ NOT NULL,
    station TEXT NOT NULL,
    program TEXT NOT NULL,
    version TEXT NOT NULL,
    operator TEXT NOT NULL,
    adapter TEXT NOT NULL,
    address TEXT NOT NULL,
    name TEXT NOT NULL,
    destination TEXT NOT NULL,
    port INTEGER,
    part TEXT,
    image TEXT NOT NULL,
    image_size BIGINT NOT NULL,
    image_sha256 TEXT NOT NULL,
    firmware_before TEXT,
    firmware_after TEXT,
    result TEXT NOT NULL,
    reason TEXT NOT NULL,
    bytes BIGINT NOT NULL,
    seconds DOUBLE PRECISION NOT NULL,
    back_after DOUBLE PRECISION,
    attempts INTEGER NOT NULL,
    simulated BOOLEAN NOT NULL,
    -- a released job's update: the job's name, its file's SHA-256, the key id that signed it or
    -- "unsigned"; empty for an update given by its options
    job TEXT,
    job_sha256 TEXT,
    job_signer TEXT
);
CREATE INDEX updates_by_end ON updates (ended);
CREATE INDEX updates_by_address ON updates (address, ended);

-- The roles the logins are given; they cannot log in themselves.
CREATE ROLE orvi_station NOLOGIN;
CREATE ROLE orvi_reader NOLOGIN;

GRANT USAGE ON SCHEMA public TO orvi_station, orvi_reader;
-- A station adds rows (a row sent again is skipped by its key: no UPDATE is needed) and reads.
GRANT SELECT, INSERT ON updates TO orvi_station;
GRANT SELECT ON record_schema TO orvi_station;
-- A reader reads.
GRANT SELECT ON updates, record_schema TO orvi_reader;

COMMIT;

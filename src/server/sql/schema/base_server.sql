-- Server side of the base schema (before version 200): the version record, registered
-- servers and their folder tree, connections of each server with their options and
-- folders, backup and restore projects.
-- Delete rules: a server takes everything that belongs to it along; a folder that still
-- has subfolders cannot be deleted; what was filed in a deleted folder falls back to the
-- top level (servers) or to no folder (connections).

CREATE TABLE Config (
  ConfigID VARCHAR(64) NOT NULL CONSTRAINT PK_Config PRIMARY KEY,
  ConfigValue VARCHAR(1024)
);

CREATE TABLE RegisteredServers (
  ServerID VARCHAR(38) NOT NULL CONSTRAINT PK_RegisteredServers PRIMARY KEY,
  ServerType INTEGER NOT NULL DEFAULT 0,
  ServerAlias VARCHAR(256),
  Host VARCHAR(1024),
  Username VARCHAR(256),
  Password VARCHAR(1024),
  AddAttributes TEXT,
  TreeAttributes TEXT
);

-- Folder 0 is the top level: it exists so that servers can point at it, and is never
-- listed as a folder.
CREATE TABLE EMFolders (
  FolderID @AUTOINC@ CONSTRAINT PK_EMFolders @AUTOINC_KEY@,
  FolderName VARCHAR(256) NOT NULL,
  ParentFolder BIGINT
    CONSTRAINT FK_EMFolders_EMFolders REFERENCES EMFolders (FolderID),
  Pos INTEGER NOT NULL DEFAULT 0,
  TreeAttributes TEXT
);
INSERT INTO EMFolders (FolderID, FolderName, ParentFolder) VALUES (0, '', NULL);

CREATE TABLE ServerInFolder (
  ServerID VARCHAR(38) NOT NULL CONSTRAINT PK_ServerInFolder PRIMARY KEY
    CONSTRAINT FK_ServerInFolder_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  FolderID BIGINT DEFAULT 0
    CONSTRAINT FK_ServerInFolder_EMFolders REFERENCES EMFolders (FolderID) ON DELETE SET DEFAULT,
  Pos INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_ServerInFolder_FolderID ON ServerInFolder (FolderID);

CREATE TABLE DatabaseFolders (
  FolderID @AUTOINC@ CONSTRAINT PK_DatabaseFolders @AUTOINC_KEY@,
  FolderName VARCHAR(256) NOT NULL,
  ParentFolder BIGINT
    CONSTRAINT FK_DatabaseFolders_DatabaseFolders REFERENCES DatabaseFolders (FolderID),
  Pos INTEGER NOT NULL DEFAULT 0,
  ServerID VARCHAR(38)
    CONSTRAINT FK_DatabaseFolders_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE
);
CREATE INDEX IX_DatabaseFolders_ServerID ON DatabaseFolders (ServerID);

CREATE TABLE RegisteredDatabases (
  ServerID VARCHAR(38) NOT NULL
    CONSTRAINT FK_RegisteredDatabases_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  DatabaseID INTEGER NOT NULL,
  DatabaseName VARCHAR(256),
  DisplayName VARCHAR(256),
  NavProjectID BIGINT
    CONSTRAINT FK_RegisteredDatabases_NavProjects REFERENCES NavProjects (ProjectID)
      ON DELETE SET NULL,
  CONSTRAINT PK_RegisteredDatabases PRIMARY KEY (ServerID, DatabaseID)
);

CREATE TABLE RegisteredDatabaseOptions (
  ServerID VARCHAR(38) NOT NULL,
  DatabaseID INTEGER NOT NULL,
  DatabaseFolderID BIGINT
    CONSTRAINT FK_RegisteredDatabaseOptions_DatabaseFolders REFERENCES DatabaseFolders (FolderID)
      ON DELETE SET NULL,
  Username VARCHAR(256),
  Password VARCHAR(1024),
  RegOptions TEXT,
  Description TEXT,
  CONSTRAINT PK_RegisteredDatabaseOptions PRIMARY KEY (ServerID, DatabaseID),
  CONSTRAINT FK_RegisteredDatabaseOptions_RegisteredDatabases FOREIGN KEY (ServerID, DatabaseID)
    REFERENCES RegisteredDatabases (ServerID, DatabaseID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE ServerSideDatabaseOptions (
  ServerID VARCHAR(38) NOT NULL
    CONSTRAINT FK_ServerSideDatabaseOptions_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  DatabaseName VARCHAR(256) NOT NULL,
  Username VARCHAR(256),
  Password VARCHAR(1024),
  RegOptions TEXT,
  Description TEXT,
  NavProjectID BIGINT
    CONSTRAINT FK_ServerSideDatabaseOptions_NavProjects REFERENCES NavProjects (ProjectID)
      ON DELETE SET NULL,
  DatabaseFolderID BIGINT
    CONSTRAINT FK_ServerSideDatabaseOptions_DatabaseFolders REFERENCES DatabaseFolders (FolderID)
      ON DELETE SET NULL,
  CONSTRAINT PK_ServerSideDatabaseOptions PRIMARY KEY (ServerID, DatabaseName)
);

CREATE TABLE ConnectionTemplateOptions (
  ServerID VARCHAR(38) NOT NULL
    CONSTRAINT FK_ConnectionTemplateOptions_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  TemplateID INTEGER NOT NULL,
  Username VARCHAR(256),
  Password VARCHAR(1024),
  RegOptions TEXT,
  NavProjectID BIGINT
    CONSTRAINT FK_ConnectionTemplateOptions_NavProjects REFERENCES NavProjects (ProjectID)
      ON DELETE SET NULL,
  DatabaseFolderID BIGINT
    CONSTRAINT FK_ConnectionTemplateOptions_DatabaseFolders REFERENCES DatabaseFolders (FolderID)
      ON DELETE SET NULL,
  CONSTRAINT PK_ConnectionTemplateOptions PRIMARY KEY (ServerID, TemplateID)
);

CREATE TABLE BackupProjects (
  ProjectID @AUTOINC@ CONSTRAINT PK_BackupProjects @AUTOINC_KEY@,
  ServerID VARCHAR(38) NOT NULL
    CONSTRAINT FK_BackupProjects_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  Database VARCHAR(256),
  ProjectData TEXT
);

CREATE TABLE RestoreProjects (
  ProjectID @AUTOINC@ CONSTRAINT PK_RestoreProjects @AUTOINC_KEY@,
  ServerID VARCHAR(38) NOT NULL
    CONSTRAINT FK_RestoreProjects_RegisteredServers REFERENCES RegisteredServers (ServerID)
      ON DELETE CASCADE,
  Database VARCHAR(256),
  ProjectData TEXT
);

CREATE VIEW V_RegisteredDatabasesAndOptions AS
  SELECT rd.ServerID, rs.ServerType, rd.DisplayName, rd.DatabaseName, rd.DatabaseID,
         o.Password AS DBPassword, o.Username AS DBUsername, o.RegOptions, rd.NavProjectID,
         o.Description AS DBDescription, o.DatabaseFolderID
  FROM RegisteredDatabases rd
  JOIN RegisteredServers rs ON rs.ServerID = rd.ServerID
  LEFT JOIN RegisteredDatabaseOptions o
    ON o.ServerID = rd.ServerID AND o.DatabaseID = rd.DatabaseID;

CREATE VIEW V_ServerSideDatabaseOptions AS
  SELECT o.ServerID, rs.ServerType, o.DatabaseName, o.Password AS DBPassword,
         o.Username AS DBUsername, o.RegOptions, o.NavProjectID, o.Description AS DBDescription,
         o.DatabaseFolderID
  FROM ServerSideDatabaseOptions o
  JOIN RegisteredServers rs ON rs.ServerID = o.ServerID;

CREATE VIEW V_ConnectionTemplatesAndOptions AS
  SELECT o.ServerID, rs.ServerType, o.TemplateID, o.Password AS DBPassword,
         o.Username AS DBUsername, o.RegOptions, o.NavProjectID, o.DatabaseFolderID
  FROM ConnectionTemplateOptions o
  JOIN RegisteredServers rs ON rs.ServerID = o.ServerID;

INSERT INTO Config (ConfigID, ConfigValue) VALUES ('DB_VERSION', '199');

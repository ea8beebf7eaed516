-- Version 203 -> 204: the favourites, rebuilt from scratch. Whatever favourites
-- existed before are discarded.
DROP VIEW IF EXISTS V_FavAvailableConnections;
DROP TABLE IF EXISTS FavConnectionTemplates;
DROP TABLE IF EXISTS FavRegisteredDatabases;
DROP TABLE IF EXISTS FavServerSideDatabases;
DROP TABLE IF EXISTS FavFolders;

CREATE TABLE FavFolders (
  FolderID @AUTOINC@ CONSTRAINT PK_FavFolders @AUTOINC_KEY@,
  FolderName VARCHAR(100) NOT NULL,
  ParentFolder BIGINT DEFAULT 0,
  Pos INTEGER NOT NULL DEFAULT 0,
  TreeAttributes TEXT,
  CONSTRAINT U_FavFolders UNIQUE (FolderName, ParentFolder),
  CONSTRAINT FK_FavFolders_FavFolders FOREIGN KEY (ParentFolder) REFERENCES FavFolders (FolderID)
    ON DELETE RESTRICT ON UPDATE RESTRICT
);
INSERT INTO FavFolders (FolderName, ParentFolder) VALUES ('Favorites', NULL);

CREATE TABLE FavConnectionTemplates (
  ServerID VARCHAR(38) NOT NULL,
  TemplateID INTEGER NOT NULL,
  FolderID BIGINT NOT NULL,
  Pos INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT PK_FavConnectionTemplates PRIMARY KEY (ServerID, TemplateID),
  CONSTRAINT FK_FavConnectionTemplates_ConnectionTemplateOptions FOREIGN KEY (ServerID, TemplateID)
    REFERENCES ConnectionTemplateOptions (ServerID, TemplateID) ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT FK_FavConnectionTemplates_FavFolders FOREIGN KEY (FolderID)
    REFERENCES FavFolders (FolderID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE FavRegisteredDatabases (
  ServerID VARCHAR(38) NOT NULL,
  DatabaseID INTEGER NOT NULL,
  FolderID BIGINT NOT NULL,
  Pos INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT PK_FavRegisteredDatabases PRIMARY KEY (ServerID, DatabaseID),
  CONSTRAINT FK_FavRegisteredDatabases_FavFolders FOREIGN KEY (FolderID)
    REFERENCES FavFolders (FolderID) ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT FK_FavRegisteredDatabases_RegisteredDatabases FOREIGN KEY (ServerID, DatabaseID)
    REFERENCES RegisteredDatabases (ServerID, DatabaseID) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE TABLE FavServerSideDatabases (
  ServerID VARCHAR(38) NOT NULL,
  DatabaseName VARCHAR(256) NOT NULL,
  FolderID BIGINT NOT NULL,
  Pos INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT PK_FavServerSideDatabases PRIMARY KEY (ServerID, DatabaseName),
  CONSTRAINT FK_FavServerSideDatabases_FavFolders FOREIGN KEY (FolderID)
    REFERENCES FavFolders (FolderID) ON DELETE CASCADE ON UPDATE CASCADE,
  CONSTRAINT FK_FavServerSideDatabases_ServerSideDatabaseOptions FOREIGN KEY (ServerID, DatabaseName)
    REFERENCES ServerSideDatabaseOptions (ServerID, DatabaseName) ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE VIEW V_FavAvailableConnections AS
  SELECT ServerID, '' AS ItemName, FolderID, TemplateID AS ItemID,
         CAST('CONTEMPLATE' AS VARCHAR(11)) AS ItemType, Pos
  FROM FavConnectionTemplates
  UNION ALL
  SELECT ServerID, '' AS ItemName, FolderID, DatabaseID AS ItemID,
         CAST('REGDB' AS VARCHAR(11)) AS ItemType, Pos
  FROM FavRegisteredDatabases
  UNION ALL
  SELECT ServerID, DatabaseName AS ItemName, FolderID, 0 AS ItemID,
         CAST('SERVERDB' AS VARCHAR(11)) AS ItemType, Pos
  FROM FavServerSideDatabases;

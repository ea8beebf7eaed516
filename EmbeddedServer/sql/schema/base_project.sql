-- Project side of the base schema (before version 200): navigator projects and what
-- they hold, the catalog and the code templates. Created before the server side,
-- whose connection tables point at NavProjects.
-- @AUTOINC@ / @AUTOINC_KEY@ become the dialect's auto-increment key.

CREATE TABLE NavProjects (
  ProjectID @AUTOINC@ CONSTRAINT PK_NavProjects @AUTOINC_KEY@,
  ProjectDescription VARCHAR(256)
);

CREATE TABLE NavFolders (
  FolderID @AUTOINC@ CONSTRAINT PK_NavFolders @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavFolders_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  ParentFolder BIGINT
    CONSTRAINT FK_NavFolders_NavFolders REFERENCES NavFolders (FolderID) ON DELETE CASCADE,
  FolderName VARCHAR(256) NOT NULL,
  FolderPosition INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_NavFolders_ProjectID ON NavFolders (ProjectID);

CREATE TABLE NavSQLHistory (
  SQLHistoryID @AUTOINC@ CONSTRAINT PK_NavSQLHistory @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavSQLHistory_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  ItemPosition INTEGER NOT NULL DEFAULT 0,
  SQLText TEXT
);
CREATE INDEX IX_NavSQLHistory_ProjectID ON NavSQLHistory (ProjectID);

CREATE TABLE CodeTemplates (
  ServerType INTEGER NOT NULL CONSTRAINT PK_CodeTemplates PRIMARY KEY,
  Templates TEXT
);

CREATE VIEW V_FoldersPerProject AS
  SELECT FolderID, ParentFolder, FolderName, ProjectID, FolderPosition FROM NavFolders;

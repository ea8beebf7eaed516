-- Project side of the base schema (before version 200): navigator projects and what
-- they hold, the catalog and the code templates. Created before the server side,
-- whose connection tables point at NavProjects.
-- @AUTOINC@ / @AUTOINC_KEY@ become the dialect's auto-increment key.
--
-- Delete rules, so that nothing is ever left pointing at a row that is gone:
-- - a project takes everything kept for it along (folders, objects, notes, SQL history,
--   to-do items, its catalog; its reports through their own foreign key);
-- - a project folder takes its subfolders along, and with them the notes, reports and
--   object places filed in any of them (objects that had no place outside the deleted
--   folders are removed by P_DeleteProjectFolder before the folder goes);
-- - a catalog folder takes its subfolders and their items along.
-- Folder columns hold NULL for "in no folder"; folder id 0 never exists.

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
CREATE INDEX IX_NavFolders_ParentFolder ON NavFolders (ParentFolder);

-- A database object kept in a project, named by schema and name. Where it stands is
-- in NavObjectPlaces: it may stand in several folders, with a position in each.
CREATE TABLE NavObjects (
  ObjectID @AUTOINC@ CONSTRAINT PK_NavObjects @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavObjects_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  ObjectSchema VARCHAR(256) NOT NULL DEFAULT '',
  ObjectName VARCHAR(256) NOT NULL DEFAULT '',
  ObjectType INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_NavObjects_ProjectID ON NavObjects (ProjectID);

-- One row per folder an object stands in; FolderID NULL is the project's top level.
-- The procedures keep at most one row per object and folder (NULL included).
CREATE TABLE NavObjectPlaces (
  PlaceID @AUTOINC@ CONSTRAINT PK_NavObjectPlaces @AUTOINC_KEY@,
  ObjectID BIGINT NOT NULL
    CONSTRAINT FK_NavObjectPlaces_NavObjects REFERENCES NavObjects (ObjectID) ON DELETE CASCADE,
  FolderID BIGINT
    CONSTRAINT FK_NavObjectPlaces_NavFolders REFERENCES NavFolders (FolderID) ON DELETE CASCADE,
  ObjectPosition INTEGER NOT NULL DEFAULT 0,
  CONSTRAINT U_NavObjectPlaces UNIQUE (ObjectID, FolderID)
);
CREATE INDEX IX_NavObjectPlaces_FolderID ON NavObjectPlaces (FolderID);

CREATE TABLE NavNotes (
  NoteID @AUTOINC@ CONSTRAINT PK_NavNotes @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavNotes_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  FolderID BIGINT
    CONSTRAINT FK_NavNotes_NavFolders REFERENCES NavFolders (FolderID) ON DELETE CASCADE,
  NotesName VARCHAR(128) NOT NULL,
  NotePosition INTEGER NOT NULL DEFAULT 0,
  Notes TEXT
);
CREATE INDEX IX_NavNotes_ProjectID ON NavNotes (ProjectID);
CREATE INDEX IX_NavNotes_FolderID ON NavNotes (FolderID);

CREATE TABLE NavSQLHistory (
  SQLHistoryID @AUTOINC@ CONSTRAINT PK_NavSQLHistory @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavSQLHistory_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  ItemPosition INTEGER NOT NULL DEFAULT 0,
  SQLText TEXT
);
CREATE INDEX IX_NavSQLHistory_ProjectID ON NavSQLHistory (ProjectID);

-- A to-do item names the database object it is about by type, schema and name (the
-- object need not be kept in the project); an empty ObjectName means a general item.
CREATE TABLE NavTodoItems (
  TodoID @AUTOINC@ CONSTRAINT PK_NavTodoItems @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavTodoItems_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  TodoStatus INTEGER NOT NULL DEFAULT 0,
  Priority INTEGER NOT NULL DEFAULT 0,
  TodoText TEXT,
  AssignedTo VARCHAR(256),
  ObjectType INTEGER NOT NULL DEFAULT 0,
  ObjectSchema VARCHAR(256) NOT NULL DEFAULT '',
  ObjectName VARCHAR(256) NOT NULL DEFAULT ''
);
CREATE INDEX IX_NavTodoItems_ProjectID ON NavTodoItems (ProjectID);

-- The global catalog and the catalogs of the projects share these two tables and one
-- id space (ProjectID NULL is the global catalog), so that a folder or item id names
-- exactly one row whichever catalog it is in.
CREATE TABLE CatalogFolders (
  FolderID @AUTOINC@ CONSTRAINT PK_CatalogFolders @AUTOINC_KEY@,
  ProjectID BIGINT
    CONSTRAINT FK_CatalogFolders_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  ParentFolder BIGINT
    CONSTRAINT FK_CatalogFolders_CatalogFolders REFERENCES CatalogFolders (FolderID)
      ON DELETE CASCADE,
  FolderName VARCHAR(256) NOT NULL,
  FolderPosition INTEGER NOT NULL DEFAULT 0,
  ContentType INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IX_CatalogFolders_ContentType ON CatalogFolders (ContentType, ProjectID);
CREATE INDEX IX_CatalogFolders_ParentFolder ON CatalogFolders (ParentFolder);

CREATE TABLE CatalogItems (
  ItemID @AUTOINC@ CONSTRAINT PK_CatalogItems @AUTOINC_KEY@,
  ProjectID BIGINT
    CONSTRAINT FK_CatalogItems_NavProjects REFERENCES NavProjects (ProjectID) ON DELETE CASCADE,
  FolderID BIGINT
    CONSTRAINT FK_CatalogItems_CatalogFolders REFERENCES CatalogFolders (FolderID)
      ON DELETE CASCADE,
  ItemName VARCHAR(256) NOT NULL,
  ItemPosition INTEGER NOT NULL DEFAULT 0,
  ContentType INTEGER NOT NULL DEFAULT 0,
  ItemText TEXT
);
CREATE INDEX IX_CatalogItems_ContentType ON CatalogItems (ContentType, ProjectID);
CREATE INDEX IX_CatalogItems_FolderID ON CatalogItems (FolderID);

CREATE TABLE CodeTemplates (
  ServerType INTEGER NOT NULL CONSTRAINT PK_CodeTemplates PRIMARY KEY,
  Templates TEXT
);

CREATE VIEW V_FoldersPerProject AS
  SELECT FolderID, ParentFolder, FolderName, ProjectID, FolderPosition FROM NavFolders;

-- One row per place; an object without any place shows once, at the top level.
CREATE VIEW V_ObjectsPerProject AS
  SELECT o.ObjectID, o.ObjectName, o.ObjectSchema, o.ObjectType, p.FolderID, f.FolderName,
         COALESCE(p.ObjectPosition, 0) AS ObjectPosition, o.ProjectID
  FROM NavObjects o
  LEFT JOIN NavObjectPlaces p ON p.ObjectID = o.ObjectID
  LEFT JOIN NavFolders f ON f.FolderID = p.FolderID;

CREATE VIEW V_NotesPerProject AS
  SELECT NoteID, ProjectID, NotesName, Notes, FolderID, NotePosition FROM NavNotes;

CREATE VIEW V_TODOItemsPerProject AS
  SELECT TodoID, ProjectID, TodoStatus, TodoText, AssignedTo, Priority
  FROM NavTodoItems WHERE ObjectName = '';

CREATE VIEW V_TODOItemsPerObject AS
  SELECT TodoID, ProjectID, TodoStatus, TodoText, AssignedTo, Priority, ObjectType,
         ObjectSchema, ObjectName
  FROM NavTodoItems WHERE ObjectName <> '';

-- The catalog views show "no parent" and "no folder" as 0, the value the client sends
-- for them.
CREATE VIEW V_CatalogFolders AS
  SELECT FolderID, COALESCE(ParentFolder, 0) AS ParentFolder, FolderName, FolderPosition,
         ContentType
  FROM CatalogFolders WHERE ProjectID IS NULL;

CREATE VIEW V_CatalogItems AS
  SELECT ItemID, ItemName, ItemText, COALESCE(FolderID, 0) AS FolderID, ItemPosition,
         ContentType
  FROM CatalogItems WHERE ProjectID IS NULL;

CREATE VIEW V_CatalogFoldersPerProject AS
  SELECT FolderID, COALESCE(ParentFolder, 0) AS ParentFolder, FolderName, FolderPosition,
         ContentType, ProjectID
  FROM CatalogFolders WHERE ProjectID IS NOT NULL;

CREATE VIEW V_CatalogItemsPerProject AS
  SELECT ItemID, ItemName, ItemText, COALESCE(FolderID, 0) AS FolderID, ItemPosition,
         ContentType, ProjectID
  FROM CatalogItems WHERE ProjectID IS NOT NULL;

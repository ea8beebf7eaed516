-- Version 202 -> 203: project reports. Nothing is dropped first: a database that already
-- has the table fails this step.
CREATE TABLE NavProjectReports (
  ReportID @AUTOINC@ CONSTRAINT PK_NavProjectReports @AUTOINC_KEY@,
  ProjectID BIGINT NOT NULL
    CONSTRAINT FK_NavProjectReports_NavProjects REFERENCES NavProjects (ProjectID)
      ON DELETE CASCADE ON UPDATE RESTRICT,
  FolderID BIGINT
    CONSTRAINT FK_NavProjectReports_NavFolders REFERENCES NavFolders (FolderID)
      ON DELETE CASCADE ON UPDATE RESTRICT,
  ReportName VARCHAR(128) NOT NULL,
  ReportPosition INTEGER NOT NULL DEFAULT 0,
  ReportData TEXT
);
CREATE INDEX IX_NavProjectReports_ProjectID ON NavProjectReports (ProjectID);

CREATE VIEW V_ReportsPerProject AS
  SELECT ReportID, ProjectID, FolderID, ReportName, ReportPosition, ReportData
  FROM NavProjectReports;

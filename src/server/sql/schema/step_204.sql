-- Version 204 -> 205: every registered server gets a place in the folder tree; those
-- that had none go to the top level (folder 0). P_SaveServerRegistration is part of
-- the server's own code.
INSERT INTO ServerInFolder (ServerID, FolderID)
  SELECT rs.ServerID, 0 FROM RegisteredServers rs
  WHERE NOT EXISTS (SELECT 1 FROM ServerInFolder sif WHERE sif.ServerID = rs.ServerID);

// The procedures behind project notes and project reports, two families that take the
// same arguments in the same order.
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {

using nav_detail::folderArg;
using nav_detail::requireRow;

// --- notes ---

int64_t P_SaveProjectNote(storage::Database& db, OptId aNoteID, int64_t aProjectID, OptId aFolderID,
                          const std::string& aNotesName, const std::string& aNotesText,
                          int64_t aPosition) {
  // Note and report names are limited to 128, half the 256 used for folder and object names. The
  // note text has no check here.
  checkLength(aNotesName, 128, "NotesName");
  // Folder 0 and NULL both become NULL, so a note outside any folder has a single stored form.
  storage::Binds binds{{"aProjectID", aProjectID},
                       {"aFolderID", folderArg(aFolderID)},
                       {"aNotesName", aNotesName},
                       {"aNotesText", aNotesText},
                       {"aPosition", aPosition}};
  // Only NULL asks for a new note. An id of 0 goes on to the UPDATE, where a missing row raises an
  // error.
  if (!aNoteID)
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO NavNotes (ProjectID, FolderID, NotesName, Notes, NotePosition) "
        "VALUES (:aProjectID, :aFolderID, :aNotesName, :aNotesText, :aPosition) "
        "RETURNING NoteID",
        binds);
  // The project of a note never changes.
  binds.push_back({"aNoteID", *aNoteID});
  // FolderID is rewritten on each update, so saving an existing note with folder NULL or 0 takes
  // it out of its folder. There is no "keep the folder" value here, as there is for project
  // objects.
  requireRow(db.execute("UPDATE NavNotes SET FolderID = :aFolderID, NotesName = :aNotesName, "
                        "Notes = :aNotesText, NotePosition = :aPosition WHERE NoteID = :aNoteID",
                        binds),
             "Note", *aNoteID);
  return *aNoteID;
}

void P_SaveProjectNotePosition(storage::Database& db, int64_t aNoteID, int64_t aPosition) {
  // Touches the position of this note only; its neighbours are not renumbered. The result is not
  // checked, so an unknown id is a silent no-op, unlike in P_SaveProjectNote.
  db.execute("UPDATE NavNotes SET NotePosition = :aPosition WHERE NoteID = :aNoteID",
             {{"aPosition", aPosition}, {"aNoteID", aNoteID}});
}

void P_MoveProjectNote(storage::Database& db, int64_t aNoteID, OptId aNewFolder) {
  // NULL or 0 moves the note to the top level. No subtree check is needed, because a note cannot
  // contain folders.
  db.execute("UPDATE NavNotes SET FolderID = :aNewFolder WHERE NoteID = :aNoteID",
             {{"aNewFolder", folderArg(aNewFolder)}, {"aNoteID", aNoteID}});
}

// The project id comes first here, while P_DeleteProjectFolder takes it last. Both are int64_t, so
// swapped arguments compile without complaint.
void P_DeleteProjectNote(storage::Database& db, int64_t aProjectID, int64_t aNoteID) {
  // Both ids must match: for note 5 of project 2, a call with project 3 deletes nothing and raises
  // nothing.
  db.execute("DELETE FROM NavNotes WHERE NoteID = :aNoteID AND ProjectID = :aProjectID",
             {{"aNoteID", aNoteID}, {"aProjectID", aProjectID}});
}

// --- reports (table and view from the 202 upgrade step) ---

int64_t P_SaveProjectReport(storage::Database& db, OptId aReportID, int64_t aProjectID,
                            OptId aFolderID, const std::string& aReportName,
                            const std::string& aReportData, int64_t aPosition) {
  checkLength(aReportName, 128, "ReportName");
  storage::Binds binds{{"aProjectID", aProjectID},
                       {"aFolderID", folderArg(aFolderID)},
                       {"aReportName", aReportName},
                       {"aReportData", aReportData},
                       {"aPosition", aPosition}};
  if (!aReportID)
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO NavProjectReports (ProjectID, FolderID, ReportName, ReportData, "
        "ReportPosition) VALUES (:aProjectID, :aFolderID, :aReportName, :aReportData, "
        ":aPosition) RETURNING ReportID",
        binds);
  // An update never moves a report to another project.
  binds.push_back({"aReportID", *aReportID});
  // As with notes, the folder is overwritten along with the name, data and position, so callers
  // must pass the current folder to keep the report in place.
  requireRow(db.execute("UPDATE NavProjectReports SET FolderID = :aFolderID, "
                        "ReportName = :aReportName, ReportData = :aReportData, "
                        "ReportPosition = :aPosition WHERE ReportID = :aReportID",
                        binds),
             "Report", *aReportID);
  return *aReportID;
}

void P_SaveProjectReportPosition(storage::Database& db, int64_t aReportID, int64_t aPosition) {
  db.execute("UPDATE NavProjectReports SET ReportPosition = :aPosition WHERE ReportID = :aReportID",
             {{"aPosition", aPosition}, {"aReportID", aReportID}});
}

// Changes the folder and leaves ReportPosition alone, so the report may share a position number
// with one already in the new folder.
void P_MoveProjectReport(storage::Database& db, int64_t aReportID, OptId aNewFolder) {
  db.execute("UPDATE NavProjectReports SET FolderID = :aNewFolder WHERE ReportID = :aReportID",
             {{"aNewFolder", folderArg(aNewFolder)}, {"aReportID", aReportID}});
}

void P_DeleteProjectReport(storage::Database& db, int64_t aProjectID, int64_t aReportID) {
  // The project condition confines the delete to the given project's own reports; a mismatch
  // matches no row and returns quietly.
  db.execute(
      "DELETE FROM NavProjectReports WHERE ReportID = :aReportID AND ProjectID = :aProjectID",
      {{"aReportID", aReportID}, {"aProjectID", aProjectID}});
}

}  // namespace orv::server

// NavProject.Notes.* and NavProject.Reports.*: two families of exact twins (load, save,
// move, delete, save position) over a project's notes and its stored reports.
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

const Select kLoadNotes{
    "SELECT NoteID, ProjectID, NotesName, Notes, FolderID, NotePosition "
    "FROM V_NotesPerProject WHERE ProjectID = :ProjectID ORDER BY NotePosition",
    {{"NoteID", FT::AutoInc},
     {"ProjectID", FT::LongWord},
     {"NotesName", FT::WideString, 128},
     {"Notes", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"NotePosition", FT::Word}}};

const Select kLoadReports{
    "SELECT ReportID, ProjectID, ReportName, ReportData, FolderID, ReportPosition "
    "FROM V_ReportsPerProject WHERE ProjectID = :ProjectID ORDER BY ReportPosition",
    {{"ReportID", FT::AutoInc},
     {"ProjectID", FT::LongWord},
     {"ReportName", FT::WideString, 128},
     {"ReportData", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"ReportPosition", FT::Word}}};

// What differs between the two families.
struct Family {
  const char* prefix;    // "NavProject.Notes."
  const char* loadName;  // "LoadNotes"
  const char* saveName;
  const char* moveName;
  const char* deleteName;
  const Select* load;
  const char* nameParam;  // "aNotesName"
  const char* textParam;  // "aNotesText"
  decltype(&P_SaveProjectNote) save;
  decltype(&P_MoveProjectNote) move;
  decltype(&P_DeleteProjectNote) remove;
  decltype(&P_SaveProjectNotePosition) savePosition;
};

const Family kNotes{"NavProject.Notes.", "LoadNotes",          "SaveNote",
                    "MoveNote",          "DeleteNote",         &kLoadNotes,
                    "aNotesName",        "aNotesText",         &P_SaveProjectNote,
                    &P_MoveProjectNote,  &P_DeleteProjectNote, &P_SaveProjectNotePosition};

const Family kReports{"NavProject.Reports.", "LoadReports",          "SaveReport",
                      "MoveReport",          "DeleteReport",         &kLoadReports,
                      "aReportName",         "aReportData",          &P_SaveProjectReport,
                      &P_MoveProjectReport,  &P_DeleteProjectReport, &P_SaveProjectReportPosition};

void registerFamily(CommandHandler& h, const Family& f) {
  const std::string fn = f.prefix;

  h.add(fn + f.loadName, {integer("ProjectID")}, returnsDataset(f.load->fields),
        [&h, &f](const Caller&, const Params& p, Value& result) {
          h.read(result, *f.load, {{"ProjectID", p.integer("ProjectID")}});
        });

  h.add(fn + f.saveName,
        {sqlLiteral("IDStr"), integer("ProjectID"), sqlLiteral("FolderIDStr"), integer("Position"),
         text(f.nameParam), text(f.textParam)},
        returnsInteger(), [&h, &f](const Caller&, const Params& p, Value& result) {
          const OptId id = sqlLiteralParam(p, "IDStr");
          const int64_t project = p.integer("ProjectID");
          const OptId folder = sqlLiteralParam(p, "FolderIDStr");
          const int64_t position = p.integer("Position");
          const std::string name = p.text(f.nameParam);
          const std::string text = p.text(f.textParam);
          result = h.ownTransaction([&](storage::Database& db) {
            return f.save(db, id, project, folder, name, text, position);
          });
        });

  h.add(fn + f.moveName, {integer("ID"), sqlLiteral("NewFolderIDStr")}, returnsNothing(),
        [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const OptId folder = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction([&](storage::Database& db) { f.move(db, id, folder); });
        });

  h.add(fn + f.deleteName, {integer("ProjectID"), integer("ID")}, returnsNothing(),
        [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t project = p.integer("ProjectID");
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { f.remove(db, project, id); });
        });

  h.add(fn + "SavePosition", {integer("ID"), integer("Position")}, returnsNothing(),
        [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t position = p.integer("Position");
          h.callersTransaction([&](storage::Database& db) { f.savePosition(db, id, position); });
        });
}

}  // namespace

void registerNavNoteReportFunctions(CommandHandler& h) {
  registerFamily(h, kNotes);
  registerFamily(h, kReports);
}

}  // namespace orv::server

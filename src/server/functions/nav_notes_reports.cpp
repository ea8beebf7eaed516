// NavProject.Notes.* and NavProject.Reports.*: two families of exact twins (load, save,
// move, delete, save position) over a project's notes and its stored reports.
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

// Notes that share a NotePosition come in no fixed order among themselves. The order is over the
// whole project, not per folder, so a client that shows folders groups the rows by FolderID
// itself.
const Select kLoadNotes{
    "SELECT NoteID, ProjectID, NotesName, Notes, FolderID, NotePosition "
    "FROM V_NotesPerProject WHERE ProjectID = :ProjectID ORDER BY NotePosition",
    {{"NoteID", FT::AutoInc},
     {"ProjectID", FT::LongWord},
     {"NotesName", FT::WideString, 128},
     {"Notes", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"NotePosition", FT::Word}}};

// Column for column the twin of kLoadNotes, with the same types and sizes; only the names differ.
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
  // Ends with a dot because the function names are made by plain concatenation:
  // "NavProject.Notes." and "LoadNotes" give "NavProject.Notes.LoadNotes".
  const char* prefix;    // "NavProject.Notes."
  const char* loadName;  // "LoadNotes"
  const char* saveName;
  const char* moveName;
  const char* deleteName;
  // Borrowed, not owned: the load handler follows this pointer at each call, so it must point at a
  // Select that outlives the registration.
  const Select* load;
  // Used both to declare the parameter and to read it back in the save handler, so the two cannot
  // drift apart.
  const char* nameParam;  // "aNotesName"
  const char* textParam;  // "aNotesText"
  const char* noun;       // "note", in the descriptions
  const char* plural;
  // Describes the literal text of the save function, where null is allowed; the next field
  // describes the plain number that move, delete and save position take.
  const char* idDescription;      // of IDStr
  const char* numberDescription;  // of ID
  const char* nameDescription;
  const char* textDescription;
  // These four types are taken from the note procedures, so a report procedure whose signature
  // differs stops kReports from compiling.
  decltype(&P_SaveProjectNote) save;
  decltype(&P_MoveProjectNote) move;
  decltype(&P_DeleteProjectNote) remove;
  decltype(&P_SaveProjectNotePosition) savePosition;
};

// The values are matched to the fields by position. Most of them are plain strings, so two in the
// wrong order compile and show up only as wrong names or descriptions.
const Family kNotes{"NavProject.Notes.",
                    "LoadNotes",
                    "SaveNote",
                    "MoveNote",
                    "DeleteNote",
                    &kLoadNotes,
                    "aNotesName",
                    "aNotesText",
                    "note",
                    "notes",
                    "the note to update; null: a new note",
                    "the note's number",
                    "the note's name, at most 128 characters",
                    "the note's text, stored as sent",
                    &P_SaveProjectNote,
                    &P_MoveProjectNote,
                    &P_DeleteProjectNote,
                    &P_SaveProjectNotePosition};

// Must follow the same field order as kNotes.
const Family kReports{"NavProject.Reports.",
                      "LoadReports",
                      "SaveReport",
                      "MoveReport",
                      "DeleteReport",
                      &kLoadReports,
                      "aReportName",
                      "aReportData",
                      "report",
                      "reports",
                      "the report to update; null: a new report",
                      "the report's number",
                      "the report's name, at most 128 characters",
                      "the report's data, stored as sent",
                      &P_SaveProjectReport,
                      &P_MoveProjectReport,
                      &P_DeleteProjectReport,
                      &P_SaveProjectReportPosition};

void registerFamily(CommandHandler& h, const Family& f) {
  const std::string fn = f.prefix;
  const std::string noun = f.noun;

  h.addRead(fn + f.loadName,
            about("Lists a project's " + std::string(f.plural) + ", ordered by position."),
            {kProjectIdParam}, returnsDataset(f.load->fields),
            [&h, &f](const Caller&, const Params& p, Value& result) {
              h.read(result, *f.load, {{"ProjectID", p.integer("ProjectID")}});
            });

  h.add(
      fn + f.saveName, about("Creates or updates a project " + noun + " and answers its number."),
      {sqlLiteral("IDStr", f.idDescription), kProjectIdParam,
       sqlLiteral("FolderIDStr", "the folder to file it in; null or 0: the top level"),
       kPositionParam, text(f.nameParam, f.nameDescription), text(f.textParam, f.textDescription)},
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

  h.add(fn + f.moveName, about("Moves a project " + noun + " into another folder."),
        {integer("ID", f.numberDescription),
         sqlLiteral("NewFolderIDStr", "the folder to move it to; null or 0: the top level")},
        returnsNothing(), [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const OptId folder = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction([&](storage::Database& db) { f.move(db, id, folder); });
        });

  h.add(fn + f.deleteName, about("Deletes a project " + noun + "."),
        {integer("ProjectID", "its project; another project's number changes nothing"),
         integer("ID", f.numberDescription)},
        returnsNothing(), [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t project = p.integer("ProjectID");
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { f.remove(db, project, id); });
        });

  h.add(fn + "SavePosition",
        about("Sets a project " + noun + "'s position; inside a configuration transaction only."),
        {integer("ID", f.numberDescription), kPositionParam}, returnsNothing(),
        [&h, &f](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t position = p.integer("Position");
          h.callersTransaction([&](storage::Database& db) { f.savePosition(db, id, position); });
        });
}

}  // namespace

void registerNavNoteReportFunctions(CommandHandler& h) {
  // Each call registers five functions. Another family of this shape needs only its own Family
  // constant and one more call.
  registerFamily(h, kNotes);
  registerFamily(h, kReports);
}

}  // namespace orv::server

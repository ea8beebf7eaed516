# Turns the schema scripts into one C++ source of string constants.
# Inputs: OUT (the .cpp to write), SCRIPTS (.sql files separated by |).
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(body "// Generated from src/server/sql/schema/*.sql; do not edit.\n#include <string_view>\nnamespace orv::schema {\n")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name ${script} NAME_WE)
  file(READ ${script} text)
  string(APPEND body "extern const std::string_view k_${name};\nconst std::string_view k_${name} = R\"orv5sql(${text})orv5sql\";\n")
endforeach()
string(APPEND body "}  // namespace orv::schema\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

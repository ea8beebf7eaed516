# Turns the schema scripts into one C++ source: a constant per base script and the table
# of upgrade steps, so that a new step is one more step_NNN.sql file.
# Inputs: OUT (the .cpp to write), SCRIPTS (.sql files separated by |).
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
set(bases "")
set(steps "")
set(numbers "")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name ${script} NAME_WE)
  file(READ ${script} text)
  if(name MATCHES "^step_([0-9]+)$")
    list(APPEND numbers ${CMAKE_MATCH_1})
    set(step_${CMAKE_MATCH_1} "    {${CMAKE_MATCH_1}, R\"orv5sql(${text})orv5sql\"},\n")
  else()
    # base_project -> kBaseProject
    string(REGEX MATCHALL "[a-z0-9]+" words "${name}")
    set(constant "k")
    foreach(word IN LISTS words)
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND constant "${first}${rest}")
    endforeach()
    string(APPEND bases "extern const std::string_view ${constant};\n"
                        "constexpr std::string_view ${constant} = R\"orv5sql(${text})orv5sql\";\n")
  endif()
endforeach()
if(NOT numbers)
  message(FATAL_ERROR "No step_NNN.sql schema steps found")
endif()
list(SORT numbers COMPARE NATURAL)
# The upgrade runs every version from the first step on: a gap would strand databases.
list(GET numbers 0 expected)
foreach(number IN LISTS numbers)
  if(NOT number EQUAL expected)
    message(FATAL_ERROR "Schema steps are not consecutive: step_${expected}.sql is missing")
  endif()
  string(APPEND steps "${step_${number}}")
  math(EXPR expected "${expected} + 1")
endforeach()
set(body "")
string(APPEND body "// Generated from src/server/sql/schema/*.sql; do not edit.\n"
                   "#include \"server/sql/schema_scripts.h\"\n"
                   "namespace orv::server::schema {\n${bases}"
                   "namespace {\nconstexpr Step kSteps[] = {\n${steps}};\n}  // namespace\n"
                   "std::span<const Step> steps() { return kSteps; }\n"
                   "}  // namespace orv::server::schema\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

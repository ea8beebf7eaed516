# Each program's --help text and man page come from one source, packaging/help/<program>.txt,
# through packaging/help_pages.py (its head describes the format). The build writes
#   build/generated/help/<program>.h        the text as orv::help::k<Program>, for --help
#   build/generated/help/<program>.txt      the same text, for the tests
#   build/generated/man/<program>.1(.gz)    the man page
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORV5_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
# The man pages' date; SOURCE_DATE_EPOCH, when set, makes it reproducible.
string(TIMESTAMP ORV5_MAN_DATE "%Y-%m-%d" UTC)

# Gives `target` the generated header of `program` ("help/<program>.h") and makes the build
# write that program's man page beside it.
function(orv5_help_text target program)
  set(source ${PROJECT_SOURCE_DIR}/packaging/help/${program}.txt)
  set(generator ${PROJECT_SOURCE_DIR}/packaging/help_pages.py)
  set(header ${ORV5_GENERATED_DIR}/help/${program}.h)
  set(text ${ORV5_GENERATED_DIR}/help/${program}.txt)
  set(man ${ORV5_GENERATED_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${header} ${text} ${man} ${man}.gz
    COMMAND Python3::Interpreter ${generator} ${source} --version ${PROJECT_VERSION}
            --date ${ORV5_MAN_DATE} --header ${header} --text ${text} --man ${man}
    DEPENDS ${source} ${generator}
    COMMENT "Generating the help text and man page of ${program}"
    VERBATIM)
  target_sources(${target} PRIVATE ${header} ${man}.gz)
  target_include_directories(${target} PRIVATE ${ORV5_GENERATED_DIR})
endfunction()

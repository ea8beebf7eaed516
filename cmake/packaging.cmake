# Install rules and the Debian package. `cmake --install` and `cpack` (DEB) use them; the
# build itself is not changed by them (the programs stay in build/bin).
#   /usr/bin                                     orv5_srvr, orv5_cli, orv5_datapump
#   /usr/share/man/man1                          their man pages, gzipped
#   /usr/share/bash-completion/completions       orv5_cli, and the other two as links to it
#   /usr/lib/systemd/user                        orv5-srvr.service
#   /usr/share/doc/orv5                          README.md, docs/*.md, copyright, changelog
set(ORV5_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ORV5_PROGRAMS)
foreach(program orv5_srvr orv5_cli orv5_datapump)
  if(TARGET ${program})
    list(APPEND ORV5_PROGRAMS ${program})
  endif()
endforeach()

install(TARGETS ${ORV5_PROGRAMS} RUNTIME DESTINATION bin)
foreach(program ${ORV5_PROGRAMS})
  install(FILES ${ORV5_GENERATED_DIR}/man/${program}.1.gz DESTINATION share/man/man1)
endforeach()

# bash-completion loads a command's completion from a file of the command's name: the one
# file is orv5_cli there, and the other two names link to it.
install(FILES ${ORV5_PACKAGING_DIR}/completion/orv5 DESTINATION share/bash-completion/completions
        RENAME orv5_cli)
set(completion_links ${ORV5_GENERATED_DIR}/completion-links)
file(MAKE_DIRECTORY ${completion_links})
foreach(program orv5_srvr orv5_datapump)
  file(CREATE_LINK orv5_cli ${completion_links}/${program} SYMBOLIC)
  install(FILES ${completion_links}/${program} DESTINATION share/bash-completion/completions)
endforeach()

if(TARGET orv5_srvr)
  install(FILES ${ORV5_PACKAGING_DIR}/systemd/orv5-srvr.service DESTINATION lib/systemd/user)
endif()

file(GLOB ORV5_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
# A native package's changelog: one entry for the version, gzipped without a timestamp.
string(TIMESTAMP ORV5_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(ORV5_PACKAGE_MAINTAINER "orv5 developers <orv5@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
configure_file(${ORV5_PACKAGING_DIR}/changelog.in ${ORV5_GENERATED_DIR}/doc/changelog @ONLY)
set(changelog_gz ${ORV5_GENERATED_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND gzip -9nf -k ${ORV5_GENERATED_DIR}/doc/changelog
  DEPENDS ${ORV5_GENERATED_DIR}/doc/changelog
  VERBATIM)
add_custom_target(orv5_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${ORV5_DOCS} ${ORV5_PACKAGING_DIR}/copyright
              ${changelog_gz}
        DESTINATION share/doc/orv5)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orv5)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORV5_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local configuration server and data pump of a database IDE")
# The lines are joined below; being a CMake list, they must not hold a semicolon.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orv5_srvr keeps the IDE's configuration (servers, folders, connections,\n"
    "favourites, projects) in SQLite or a shared PostgreSQL database and serves\n"
    "it as JSON-RPC over HTTP on 127.0.0.1, one server per user, which can run as\n"
    "a systemd user service. orv5_cli calls its functions from a shell.\n"
    "orv5_datapump copies tables and query results between SQLite, PostgreSQL,\n"
    "MariaDB/MySQL and CSV files, as a saved transfer project describes.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libpq is opened at run time (dlopen), so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5")
# The completion file does nothing without the framework that loads it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Files land root-owned with Debian's usual modes whoever builds the package.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

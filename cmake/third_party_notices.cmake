# The copyright notices of the third-party code an installable build carries: libpg_query, linked into the
# extension statically, and SQLite, whose library `auditwheel repair` copies into the wheel. Each notice is the
# copyright file of the Debian package that owns the header the build found, read when the build is configured
# (none is kept in this tree). A wheel gets them in its .dist-info/licenses; an sdist (scikit-build-core runs
# this configure step first, sdist.cmake) gets them in licenses/, which pyproject.toml includes.

# The copyright file of the Debian package that owns `file`, or "" when no package owns it.
function(velmora_debian_copyright file out)
  set(copyright "")
  find_program(VELMORA_DPKG_QUERY dpkg-query)
  if(VELMORA_DPKG_QUERY)
    execute_process(COMMAND ${VELMORA_DPKG_QUERY} -S ${file} OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "^[^:, ]+" package "${owner}")  # "libsqlite3-dev:amd64: /usr/include/sqlite3.h"
    if(package)
      execute_process(COMMAND ${VELMORA_DPKG_QUERY} -L ${package} OUTPUT_VARIABLE owned ERROR_QUIET)
      string(REPLACE "\n" ";" owned "${owned}")
      foreach(path IN LISTS owned)
        get_filename_component(dir "${path}" DIRECTORY)
        get_filename_component(dir "${dir}" NAME)
        if(path MATCHES "/doc/[^/]+/copyright$" AND dir STREQUAL package AND EXISTS "${path}")
          set(copyright "${path}")
        endif()
      endforeach()
    endif()
  endif()
  set(${out} "${copyright}" PARENT_SCOPE)
endfunction()

# Installs the notice of `library` under the name <library>.copyright: the file the cache variable `variable`
# names, else the Debian copyright file of the package that owns `header`.
function(velmora_third_party_notice library header variable)
  set(${variable} "" CACHE FILEPATH "The copyright notice of ${library} (default: its Debian package's)")
  set(notice "${${variable}}")
  if(NOT notice)
    velmora_debian_copyright("${header}" notice)
  endif()
  if(NOT notice OR NOT EXISTS "${notice}")
    message(FATAL_ERROR " no copyright notice of ${library} (no Debian package owns ${header}): "
      "set ${variable} to its licence file")
  endif()
  install(FILES "${notice}" DESTINATION "${SKBUILD_METADATA_DIR}/licenses" RENAME ${library}.copyright)
  if(SKBUILD_STATE STREQUAL "sdist")
    configure_file("${notice}" "${CMAKE_SOURCE_DIR}/licenses/${library}.copyright" COPYONLY)
  endif()
endfunction()

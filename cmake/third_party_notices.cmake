# The copyright notices of the third-party code an installable build carries: libpg_query, linked into the
# extension statically, and SQLite, whose library `auditwheel repair` copies into the wheel. Each notice is the
# copyright file of the Debian package that owns the header the build found, read when the build is configured
# (none is kept in this tree). A wheel gets them in its .dist-info/licenses; an sdist (scikit-build-core runs
# this configure step first, sdist.cmake) gets them in licenses/, which pyproject.toml includes. A wheel also
# lists libpg_query in a bill of materials of its own (velmora_static_library_sbom below).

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

# The wheel's software bill of materials for `library`, linked in statically from the file `archive`: auditwheel
# writes one (sboms/auditwheel.cdx.json) only for the shared libraries it copies into the wheel, so a library
# that is part of the extension itself is listed here, in .dist-info/sboms/<library>.cdx.json (CycloneDX). It
# names the Debian package that owns `archive`, at its installed version; else the library at `version`.
function(velmora_static_library_sbom library archive version licenses)
  set(name "${library}")
  set(purl "")
  find_program(VELMORA_DPKG_QUERY dpkg-query)
  if(VELMORA_DPKG_QUERY)
    get_filename_component(real "${archive}" REALPATH)
    execute_process(COMMAND ${VELMORA_DPKG_QUERY} -S ${real} OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "^[^:, ]+" package "${owner}")
    if(package)
      execute_process(COMMAND ${VELMORA_DPKG_QUERY} -W -f=\${Version} ${package} OUTPUT_VARIABLE package_version
        ERROR_QUIET)
      if(package_version)
        set(name "${package}")
        set(version "${package_version}")
        string(REPLACE "%" "%25" encoded "${version}")
        string(REPLACE "+" "%2B" encoded "${encoded}")
        string(REPLACE ":" "%3A" encoded "${encoded}")
        set(purl "pkg:deb/debian/${package}@${encoded}")
      endif()
    endif()
  endif()
  set(project_ref "pkg:pypi/${SKBUILD_PROJECT_NAME}@${SKBUILD_PROJECT_VERSION}")
  set(ref "${library}@${version}")
  set(purl_field "")
  if(purl)
    set(ref "${purl}")
    set(purl_field ", \"purl\": \"${purl}\"")
  endif()
  set(license_list "")
  foreach(id IN LISTS licenses)
    if(license_list)
      string(APPEND license_list ", ")
    endif()
    string(APPEND license_list "{\"license\": {\"id\": \"${id}\"}}")
  endforeach()
  set(sbom "${CMAKE_BINARY_DIR}/sboms/${library}.cdx.json")
  file(WRITE "${sbom}" "{\"bomFormat\": \"CycloneDX\", \"specVersion\": \"1.4\", \"version\": 1, \"metadata\": {\"component\": \
{\"type\": \"library\", \"bom-ref\": \"${project_ref}\", \"name\": \"${SKBUILD_PROJECT_NAME}\", \"version\": \
\"${SKBUILD_PROJECT_VERSION}\", \"purl\": \"${project_ref}\"}}, \"components\": [{\"type\": \"library\", \"bom-ref\": \
\"${ref}\", \"name\": \"${name}\", \"version\": \"${version}\"${purl_field}, \"description\": \"${library}, linked \
statically into the extension\", \"licenses\": [${license_list}]}], \"dependencies\": [{\"ref\": \"${project_ref}\", \
\"dependsOn\": [\"${ref}\"]}, {\"ref\": \"${ref}\"}]}\n")
  install(FILES "${sbom}" DESTINATION "${SKBUILD_METADATA_DIR}/sboms")
endfunction()

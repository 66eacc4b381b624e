# The numbers of libpg_query's parse tree, read from the library's own installed headers when the build is
# configured: the Node kinds and enum values of pg_query.pb-c.h, the field numbers of each message and the JSON
# names of the Node kinds of pg_query.proto. The classifier reads the parse tree as raw protobuf, so with
# numbers written by hand another version of the library would be misread silently; taken from its headers,
# the numbers follow the library, and a name the library no longer has stops the build.

# Writes <out_dir>/sql_classifier/pg_query_numbers.hpp from the headers under `include_dir` (the directory
# that holds pg_query.h), and sets `out_var` to the directory to add to the include path.
function(velmora_pg_query_numbers include_dir out_dir out_var)
  set(pbc "${include_dir}/pg_query/pg_query.pb-c.h")
  set(proto "${include_dir}/pg_query/pg_query.proto")
  foreach(file IN ITEMS "${pbc}" "${proto}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR " ${file} not found: the libpg_query headers are incomplete")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pbc}" "${proto}")

  set(body "")
  # Every enum value of the generated C header: the Node kinds (PG_QUERY__NODE__NODE_*) and the enums the
  # parse tree's fields hold.
  file(STRINGS "${pbc}" values REGEX "^  PG_QUERY__[A-Za-z0-9_]+ = [0-9]+,?$")
  foreach(line IN LISTS values)
    string(REGEX REPLACE "^  (PG_QUERY__[A-Za-z0-9_]+) = ([0-9]+),?$" "inline constexpr std::uint32_t \\1 = \\2;\n"
      line "${line}")
    string(APPEND body "${line}")
  endforeach()

  # The field numbers of every message but Node (whose fields are the kinds above), as field::Message::name,
  # and the JSON names of the Node kinds by number.
  file(STRINGS "${proto}" lines)
  set(message "")
  set(ws "[ \t]")
  set(max_kind 0)
  set(max_field 0)
  string(APPEND body "\nnamespace field {\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^message ([A-Za-z0-9_]+)")
      if(message AND NOT message STREQUAL "Node")
        string(APPEND body "}  // namespace ${message}\n")
      endif()
      set(message "${CMAKE_MATCH_1}")
      if(NOT message STREQUAL "Node")
        string(APPEND body "namespace ${message} {\n")
      endif()
    elseif(line MATCHES "^enum ")
      if(message AND NOT message STREQUAL "Node")
        string(APPEND body "}  // namespace ${message}\n")
      endif()
      set(message "")
    elseif(message STREQUAL "Node")
      if(line MATCHES "^${ws}*[A-Za-z0-9_]+${ws}+[a-z0-9_]+${ws}*=${ws}*([0-9]+)${ws}*\\[json_name=\"([A-Za-z0-9_]+)\"")
        set(name_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
        if(CMAKE_MATCH_1 GREATER max_kind)
          set(max_kind ${CMAKE_MATCH_1})
        endif()
      endif()
    elseif(message AND line MATCHES "^${ws}*(repeated${ws}+)?[A-Za-z0-9_.]+${ws}+([a-z0-9_]+)${ws}*=${ws}*([0-9]+)")
      string(APPEND body "inline constexpr std::uint32_t ${CMAKE_MATCH_2} = ${CMAKE_MATCH_3};\n")
      if(CMAKE_MATCH_3 GREATER max_field)
        set(max_field ${CMAKE_MATCH_3})
      endif()
    endif()
  endforeach()
  if(message AND NOT message STREQUAL "Node")
    string(APPEND body "}  // namespace ${message}\n")
  endif()
  string(APPEND body "}  // namespace field\n\n"
    "// The largest field number of any message but Node: a larger one is a Node kind.\n"
    "inline constexpr std::uint32_t kMaxMessageField = ${max_field};\n\n"
    "// The JSON name of each Node kind, by its number (\"\" for a number that names none).\n")
  string(APPEND body "inline constexpr const char* kNodeJsonName[] = {\n")
  foreach(kind RANGE 0 ${max_kind})
    string(APPEND body "    \"${name_${kind}}\",\n")
  endforeach()
  string(APPEND body "};\n")

  set(header "// Generated when the build is configured, from the installed libpg_query headers pg_query.pb-c.h\n")
  string(APPEND header "// and pg_query.proto (cmake/pg_query_numbers.cmake). Do not edit.\n"
    "#pragma once\n#include <cstdint>\n\n")
  string(APPEND header "namespace velmora::sql::pg {\n\n${body}\n}  // namespace velmora::sql::pg\n")
  set(dir "${out_dir}/velmora_pg_query")
  file(WRITE "${dir}/sql_classifier/pg_query_numbers.hpp.new" "${header}")
  # Copied only when changed, so a configure that finds the same headers rebuilds nothing.
  configure_file("${dir}/sql_classifier/pg_query_numbers.hpp.new" "${dir}/sql_classifier/pg_query_numbers.hpp"
    COPYONLY)
  set(${out_var} "${dir}" PARENT_SCOPE)
endfunction()

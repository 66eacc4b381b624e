# The numbers of libpg_query's parse tree, read from the library's own installed headers when the build is
# configured: the Node kinds and enum values of pg_query.pb-c.h; the field numbers of each message, the JSON
# keys of its location fields and the schema (which field holds which message) of pg_query.proto. The classifier reads the parse tree as raw protobuf, so with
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
  if(NOT values)
    message(FATAL_ERROR " ${pbc} gave no enum values: the libpg_query headers are not readable")
  endif()
  foreach(line IN LISTS values)
    string(REGEX REPLACE "^  (PG_QUERY__[A-Za-z0-9_]+) = ([0-9]+),?$" "inline constexpr std::uint32_t \\1 = \\2;\n"
      line "${line}")
    string(APPEND body "${line}")
  endforeach()

  # The field numbers of every message but Node (whose fields are the kinds above), as field::Message::name.
  # A first pass names the messages, so that a field's type can be
  # told a message (the schema the tree walks follow) from a scalar or an enum.
  file(STRINGS "${proto}" lines)
  set(ws "[ \t]")
  set(field_re "^${ws}*(repeated${ws}+)?([A-Za-z0-9_.]+)${ws}+([a-z0-9_]+)${ws}*=${ws}*([0-9]+)")
  set(message_names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^message ([A-Za-z0-9_]+)")
      list(APPEND message_names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(LENGTH message_names message_count)
  list(FIND message_names "Node" node_index)
  if(message_count EQUAL 0 OR node_index LESS 0)
    message(FATAL_ERROR " ${proto} names no messages, or no Node message: the libpg_query headers are not readable")
  endif()

  set(message "")
  set(message_index -1)
  set(kind_count 0)
  set(layout_keys "")
  set(field_count 0)
  string(APPEND body "\nnamespace field {\n")
  foreach(line IN LISTS lines)
    if(line MATCHES "^message ([A-Za-z0-9_]+)")
      if(message AND NOT message STREQUAL "Node")
        string(APPEND body "}  // namespace ${message}\n")
      endif()
      set(message "${CMAKE_MATCH_1}")
      math(EXPR message_index "${message_index} + 1")
      set(max_of_${message_index} 0)
      if(NOT message STREQUAL "Node")
        string(APPEND body "namespace ${message} {\n")
      endif()
    elseif(line MATCHES "^enum ")
      if(message AND NOT message STREQUAL "Node")
        string(APPEND body "}  // namespace ${message}\n")
      endif()
      set(message "")
    elseif(message AND line MATCHES "${field_re}")
      set(type "${CMAKE_MATCH_2}")
      set(name "${CMAKE_MATCH_3}")
      set(number "${CMAKE_MATCH_4}")
      if(number GREATER max_of_${message_index})
        set(max_of_${message_index} ${number})
      endif()
      list(FIND message_names "${type}" type_index)
      if(type_index GREATER_EQUAL 0)
        set(child_${message_index}_${number} ${type_index})
      endif()
      if(message STREQUAL "Node")
        math(EXPR kind_count "${kind_count} + 1")
      else()
        string(APPEND body "inline constexpr std::uint32_t ${name} = ${number};\n")
        math(EXPR field_count "${field_count} + 1")
        # A token's offset in the text (and a statement's length in it): where the text put it, not what it says.
        if(type STREQUAL "int32" AND (name STREQUAL "location" OR name MATCHES "_location$" OR name STREQUAL "stmt_len"))
          set(key "${name}")
          if(line MATCHES "\\[json_name=\"([A-Za-z0-9_]+)\"")
            set(key "${CMAKE_MATCH_1}")
          endif()
          if(NOT key IN_LIST layout_keys)
            list(APPEND layout_keys "${key}")
          endif()
        endif()
      endif()
    endif()
  endforeach()
  if(message AND NOT message STREQUAL "Node")
    string(APPEND body "}  // namespace ${message}\n")
  endif()
  if(field_count EQUAL 0 OR kind_count EQUAL 0 OR NOT layout_keys)
    message(FATAL_ERROR " ${proto} gave no fields, no Node kinds or no location fields: the libpg_query headers "
      "are not readable")
  endif()
  string(APPEND body "}  // namespace field\n\n"
    "// The JSON keys of the fields that say where a token or a statement stood in the text: byte offsets and a\n"
    "// length, the text's layout rather than the statement.\n"
    "inline constexpr const char* kLayoutJsonKeys[] = {\n")
  foreach(key IN LISTS layout_keys)
    string(APPEND body "    \"${key}\",\n")
  endforeach()
  string(APPEND body "};\n\n")

  # The schema: for each message (by its index in the file) and each of its field numbers, the index of the
  # message that field holds, or kScalar (a string, a number, an enum, or no such field). One dense table, with
  # each message's row starting at kFieldsAt[message].
  set(at 0)
  set(offsets "")
  set(children "")
  math(EXPR last_message "${message_count} - 1")
  foreach(m RANGE 0 ${last_message})
    string(APPEND offsets "${at}, ")
    foreach(number RANGE 0 ${max_of_${m}})
      if(DEFINED child_${m}_${number})
        string(APPEND children "${child_${m}_${number}}, ")
      else()
        string(APPEND children "kScalar, ")
      endif()
    endforeach()
    math(EXPR at "${at} + ${max_of_${m}} + 1")
  endforeach()
  string(APPEND offsets "${at}")
  string(APPEND body "namespace schema {\n"
    "inline constexpr std::uint16_t kScalar = 0xffff;\n"
    "inline constexpr std::uint16_t kMessages = ${message_count};\n")
  foreach(m RANGE 0 ${last_message})
    list(GET message_names ${m} mname)
    if(mname STREQUAL "Node" OR mname STREQUAL "ParseResult" OR mname STREQUAL "RawStmt" OR mname STREQUAL "String"
       OR mname STREQUAL "List")
      string(APPEND body "inline constexpr std::uint16_t k${mname} = ${m};\n")
    endif()
  endforeach()
  string(APPEND body "inline constexpr std::uint32_t kFieldsAt[] = {${offsets}};\n"
    "inline constexpr std::uint16_t kChild[] = {${children}};\n"
    "// The message a field of `message` holds, or kScalar.\n"
    "constexpr std::uint16_t child(std::uint16_t message, std::uint32_t number) {\n"
    "    if (message >= kMessages || number >= kFieldsAt[message + 1] - kFieldsAt[message]) return kScalar;\n"
    "    return kChild[kFieldsAt[message] + number];\n"
    "}\n"
    "}  // namespace schema\n")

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

// The module function parse_sql_statement: the binding of the SQL statement classifier.
#pragma once
#include "python_api/frame/convert.hpp"
#include "python_api/frame/error.hpp"

namespace velmora::py {

// {"kind": ..., "sql": ...} for exactly one statement; ValueError otherwise. The text is read in place.
PyResult<PyRef> parse_sql_statement(const TextView& sql);

}  // namespace velmora::py

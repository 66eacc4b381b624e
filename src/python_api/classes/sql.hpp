// The module function parse_sql_statement: the binding of the SQL statement classifier.
#pragma once
#include <string>

#include "python_api/frame/error.hpp"

namespace velmora::py {

// {"kind": ..., "sql": ...} for exactly one statement; ValueError otherwise.
PyResult<PyRef> parse_sql_statement(std::string sql);

}  // namespace velmora::py

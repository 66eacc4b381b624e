// The module function parse_sql_statement.
#pragma once
#include <string>

#include "python_api/frame/error.hpp"

namespace velmora::py {

PyResult<PyRef> parse_sql_statement(std::string sql);

}  // namespace velmora::py

#include "python_api/classes/sql.hpp"

namespace velmora::py {

PyResult<PyRef> parse_sql_statement(std::string) {
    return PythonError::runtime_error("parse_sql_statement is not available in this build");
}

}  // namespace velmora::py

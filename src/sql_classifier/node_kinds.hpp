// The Node kinds (the parse tree's Node oneof, numbered by the library's protobuf schema) that the classifier's
// readers of the protobuf tree name, in one place.
#pragma once
#include <cstdint>

#include "sql_classifier/pg_query_numbers.hpp"

namespace velmora::sql::node {

// Statements.
inline constexpr std::uint32_t kSelectStmt = pg::PG_QUERY__NODE__NODE_SELECT_STMT;
inline constexpr std::uint32_t kInsertStmt = pg::PG_QUERY__NODE__NODE_INSERT_STMT;
inline constexpr std::uint32_t kUpdateStmt = pg::PG_QUERY__NODE__NODE_UPDATE_STMT;
inline constexpr std::uint32_t kDeleteStmt = pg::PG_QUERY__NODE__NODE_DELETE_STMT;
// check_statement compares these kinds directly with the field number of a Node's one field, since
// that number is the node's kind; a COPY is then checked option by option, by option name.
inline constexpr std::uint32_t kCopyStmt = pg::PG_QUERY__NODE__NODE_COPY_STMT;
inline constexpr std::uint32_t kCommentStmt = pg::PG_QUERY__NODE__NODE_COMMENT_STMT;
// This and the next kinds up to kAlterTableSpaceOptionsStmt (not kCreatedbStmt or
// kAlterDatabaseStmt) mark a subtree whose DefElems, at any depth, are storage parameters and are
// refused with an operator as their value.
inline constexpr std::uint32_t kAlterTableStmt = pg::PG_QUERY__NODE__NODE_ALTER_TABLE_STMT;
inline constexpr std::uint32_t kCreateStmt = pg::PG_QUERY__NODE__NODE_CREATE_STMT;
inline constexpr std::uint32_t kIndexStmt = pg::PG_QUERY__NODE__NODE_INDEX_STMT;
inline constexpr std::uint32_t kViewStmt = pg::PG_QUERY__NODE__NODE_VIEW_STMT;
// Under this kind and kAlterDatabaseStmt, an option whose value is a Float is refused, because the
// printer leaves that value out.
inline constexpr std::uint32_t kCreatedbStmt = pg::PG_QUERY__NODE__NODE_CREATEDB_STMT;
inline constexpr std::uint32_t kCreateTableAsStmt = pg::PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT;
inline constexpr std::uint32_t kAlterDatabaseStmt = pg::PG_QUERY__NODE__NODE_ALTER_DATABASE_STMT;
inline constexpr std::uint32_t kCreateTableSpaceStmt = pg::PG_QUERY__NODE__NODE_CREATE_TABLE_SPACE_STMT;
inline constexpr std::uint32_t kAlterTableSpaceOptionsStmt = pg::PG_QUERY__NODE__NODE_ALTER_TABLE_SPACE_OPTIONS_STMT;
inline constexpr std::uint32_t kDoStmt = pg::PG_QUERY__NODE__NODE_DO_STMT;
// Only the prepared kinds (PREPARE, COMMIT PREPARED, ROLLBACK PREPARED) need a gid that is not
// empty.
inline constexpr std::uint32_t kTransactionStmt = pg::PG_QUERY__NODE__NODE_TRANSACTION_STMT;
inline constexpr std::uint32_t kLoadStmt = pg::PG_QUERY__NODE__NODE_LOAD_STMT;
inline constexpr std::uint32_t kCreateConversionStmt = pg::PG_QUERY__NODE__NODE_CREATE_CONVERSION_STMT;
inline constexpr std::uint32_t kAlterEnumStmt = pg::PG_QUERY__NODE__NODE_ALTER_ENUM_STMT;
inline constexpr std::uint32_t kAlterSubscriptionStmt = pg::PG_QUERY__NODE__NODE_ALTER_SUBSCRIPTION_STMT;

// The parts of statements.
inline constexpr std::uint32_t kAlterTableCmd = pg::PG_QUERY__NODE__NODE_ALTER_TABLE_CMD;
inline constexpr std::uint32_t kLockingClause = pg::PG_QUERY__NODE__NODE_LOCKING_CLAUSE;
inline constexpr std::uint32_t kRangeVar = pg::PG_QUERY__NODE__NODE_RANGE_VAR;
inline constexpr std::uint32_t kDefElem = pg::PG_QUERY__NODE__NODE_DEF_ELEM;
inline constexpr std::uint32_t kAStar = pg::PG_QUERY__NODE__NODE_A_STAR;
// COPY's freeze and header take an Integer only when its value is 0 or 1; an absent ival reads as
// 0.
inline constexpr std::uint32_t kInteger = pg::PG_QUERY__NODE__NODE_INTEGER;
// A Float keeps its text, so COPY's string options accept it.
inline constexpr std::uint32_t kFloat = pg::PG_QUERY__NODE__NODE_FLOAT;
inline constexpr std::uint32_t kBoolean = pg::PG_QUERY__NODE__NODE_BOOLEAN;
inline constexpr std::uint32_t kString = pg::PG_QUERY__NODE__NODE_STRING;
// force_not_null and force_null take only a List; force_quote takes a List or an AStar.
inline constexpr std::uint32_t kList = pg::PG_QUERY__NODE__NODE_LIST;

}  // namespace velmora::sql::node

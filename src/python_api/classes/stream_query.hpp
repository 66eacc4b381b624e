// The query path's Python side, shared by DataStreamProcessor and PubSubRuntime: the caller's SQL text is
// admitted, the parameter dict converted into native values, and the statement run with the interpreter lock
// released; the rows come back as a list of dicts.
#pragma once
#include <optional>
#include <string_view>

#include "python_api/frame/class.hpp"
#include "streams/sql/store.hpp"

namespace velmora::py {

// Runs the caller's statement on the store. The store reference is held until the run ends, whatever happens
// to the object that owns the store meanwhile.
PyResult<PyRef> run_stream_query(streams::SharedStore store, std::string_view sql,
                                 const std::optional<Dict>& parameters);

// The single dict of a query result, None for no row, or ValueError `too_many` for more than one.
PyResult<PyRef> single_row(PyRef rows, const char* too_many);

}  // namespace velmora::py

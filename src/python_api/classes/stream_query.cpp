// The query path's Python side: parameter conversion, the run without the interpreter lock, rows as dicts.
#include "python_api/classes/stream_query.hpp"

#include <string>
#include <utility>
#include <vector>

#include "python_api/frame/validators.hpp"
#include "streams/sql/query.hpp"

namespace velmora::py {
namespace {

using streams::QueryResult;
using streams::SqlValue;

// A parameter value, by the first conversion that takes it: None, an exact bool, a signed 64-bit integer
// (through __index__), a float (through __float__, also for larger integers), a byte sequence, a str. It is
// stored straight into the parameter: a variant returned by value and moved on makes GCC's sanitizer build
// warn that its inactive members may be read uninitialized.
Status sql_value(PyObject* v, SqlValue& out) {
    if (v == Py_None) {
        out.emplace<std::monostate>();
        return Ok{};
    }
    if (v == Py_True || v == Py_False) {
        out.emplace<std::int64_t>(v == Py_True ? 1 : 0);
        return Ok{};
    }
    long long integer = PyLong_AsLongLong(v);
    if (!(integer == -1 && PyErr_Occurred())) {
        out.emplace<std::int64_t>(static_cast<std::int64_t>(integer));
        return Ok{};
    }
    VM_CHECK(clear_replaceable_error());
    double real = PyFloat_AsDouble(v);
    if (!(real == -1.0 && PyErr_Occurred())) {
        out.emplace<double>(real);
        return Ok{};
    }
    VM_CHECK(clear_replaceable_error());
    if (PyUnicode_Check(v)) {
        VM_TRY(TextView text, TextView::from_py(v));
        out.emplace<std::string>(text.text);
        return Ok{};
    }
    auto bytes = Bytes::from_py(v);
    if (bytes) {
        out.emplace<streams::SqlBlob>(streams::SqlBlob{std::move(bytes).value().take()});
        return Ok{};
    }
    PythonError error = std::move(bytes).error();
    if (!error.is_replaceable()) return error;
    return PythonError::type_error("SQL parameters must be None, bool, int, float, str, or bytes");
}

// The dict's entries in its iteration order. The entries are read from a snapshot, so a conversion that runs
// Python code cannot change what is being walked.
PyResult<std::vector<streams::SqlParameter>> sql_parameters(const std::optional<Dict>& parameters) {
    std::vector<streams::SqlParameter> out;
    if (!parameters) return out;
    PyRef items = PyRef::steal(PyDict_Items(parameters->object));
    if (!items) return PythonError::fetch();
    const Py_ssize_t n = PyList_Size(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GetItem(items.get(), i);  // a pair held by the snapshot
        PyObject* key = PyTuple_GetItem(item, 0);
        PyObject* value = PyTuple_GetItem(item, 1);
        if (!key || !value) return PythonError::fetch();
        if (!PyUnicode_Check(key)) return type_mismatch(key, "str");
        VM_TRY(TextView name, TextView::from_py(key));
        VM_CHECK(require_non_empty_string("SQL parameter name", name.text));
        streams::SqlParameter parameter;
        parameter.name.reserve(name.text.size() + 1);
        if (name.text.front() != ':') parameter.name.push_back(':');
        parameter.name.append(name.text);
        VM_CHECK(sql_value(value, parameter.value));
        out.push_back(std::move(parameter));
    }
    return out;
}

// Lets other Python threads run for the lifetime of the object; takes the interpreter lock back when it ends,
// also when an exception unwinds through it.
class WithoutInterpreterLock {
public:
    WithoutInterpreterLock() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;

private:
    PyThreadState* state_;
};

PyResult<PyRef> cell_object(const QueryResult& result, const QueryResult::Cell& cell) {
    PyObject* o = nullptr;
    switch (cell.kind) {
        case QueryResult::Kind::Null: return PyRef::borrow(Py_None);
        case QueryResult::Kind::Integer: o = PyLong_FromLongLong(cell.integer); break;
        case QueryResult::Kind::Real: o = PyFloat_FromDouble(cell.real); break;
        case QueryResult::Kind::Text: {
            std::string_view text = result.bytes_of(cell);
            o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            break;
        }
        case QueryResult::Kind::Blob: {
            std::string_view bytes = result.bytes_of(cell);
            o = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
            break;
        }
    }
    if (!o) return PythonError::fetch();
    return PyRef::steal(o);
}

// One dict per row; the column-name keys are made once for the whole result. Two columns of the same name
// leave one entry, in the first one's place, with the later one's value.
PyResult<PyRef> rows_as_dicts(const QueryResult& result) {
    const std::size_t columns = result.columns.size();
    const std::size_t rows = result.row_count();
    std::vector<PyRef> keys;
    keys.reserve(columns);
    for (const std::string& name : result.columns) {
        PyRef key = PyRef::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
        if (!key) return PythonError::fetch();
        keys.push_back(std::move(key));
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return PythonError::fetch();
    for (std::size_t r = 0; r < rows; ++r) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return PythonError::fetch();
        for (std::size_t c = 0; c < columns; ++c) {
            VM_TRY(PyRef value, cell_object(result, result.cells[r * columns + c]));
            if (PyDict_SetItem(dict.get(), keys[c].get(), value.get()) < 0) return PythonError::fetch();
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), dict.release());
    }
    return list;
}

}  // namespace

PyResult<PyRef> run_stream_query(streams::SharedStore store, std::string_view sql,
                                 const std::optional<Dict>& parameters) {
    VM_TRY(std::string_view admitted, lift(streams::admit_query(sql)));
    std::string statement(admitted);
    VM_TRY(auto native_parameters, sql_parameters(parameters));
    auto outcome = [&] {
        WithoutInterpreterLock unlocked;
        // The store's mutex is taken and given back inside; the interpreter lock is asked for only after.
        return streams::run_query(store, statement, native_parameters);
    }();
    VM_TRY(QueryResult result, lift(std::move(outcome)));
    return rows_as_dicts(result);
}

PyResult<PyRef> single_row(PyRef rows, const char* too_many) {
    Py_ssize_t n = PyList_Size(rows.get());
    if (n == 0) return PyRef::borrow(Py_None);
    if (n > 1) return PythonError::value_error(too_many);
    return PyRef::borrow(PyList_GetItem(rows.get(), 0));
}

}  // namespace velmora::py

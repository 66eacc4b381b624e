// The module function parse_sql_statement: runs the classifier and builds its result dict.
#include "python_api/classes/sql.hpp"

#include "sql_classifier/classifier.hpp"

namespace velmora::py {
namespace {

// The dict's two keys, made once: every call's dict then only takes new references to them.
PyResult<PyObject*> interned_key(PyObject*& slot, const char* text) {
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
        if (!slot) return PythonError::fetch();
    }
    return slot;
}

}  // namespace

PyResult<PyRef> parse_sql_statement(const TextView& sql) {
    VM_TRY(const sql::ClassifiedStatement statement, lift(sql::classify_statement(sql.text)));

    static PyObject* kind_key = nullptr;
    static PyObject* sql_key = nullptr;
    VM_TRY(PyObject* kind_k, interned_key(kind_key, "kind"));
    VM_TRY(PyObject* sql_k, interned_key(sql_key, "sql"));

    PyRef kind = PyRef::steal(PyUnicode_FromString(sql::kind_name(statement.kind)));
    if (!kind) return PythonError::fetch();
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(statement.sql.data(), static_cast<Py_ssize_t>(statement.sql.size()), "replace"));
    if (!text) return PythonError::fetch();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return PythonError::fetch();
    if (PyDict_SetItem(dict.get(), kind_k, kind.get()) < 0) return PythonError::fetch();
    if (PyDict_SetItem(dict.get(), sql_k, text.get()) < 0) return PythonError::fetch();
    return dict;
}

}  // namespace velmora::py

// The shared argument validators and the quoting of texts in messages.
#include "python_api/frame/validators.hpp"

#include <cstdio>

#include "base/escape.hpp"
#include "base/text.hpp"
#include "python_api/frame/convert.hpp"

namespace velmora::py {

Status require_non_empty_string(std::string_view field, std::string_view value) {
    if (base::is_blank(value)) return PythonError::value_error(std::string(field) + " must be a non-empty string");
    return Ok{};
}

Status require_positive(std::string_view field, std::uint64_t value) {
    if (value == 0) return PythonError::value_error(std::string(field) + " must be positive");
    return Ok{};
}

bool pending_error_is_replaceable() noexcept {
    return PyErr_ExceptionMatches(PyExc_Exception) != 0;
}

Status clear_replaceable_error() {
    if (!pending_error_is_replaceable()) return PythonError::fetch();
    PyErr_Clear();
    return Ok{};
}

PyResult<std::uint64_t> extract_non_negative_integer(PyObject* o, std::string_view field) {
    auto error = [&] { return PythonError::value_error(std::string(field) + " must be a non-negative integer"); };
    if (PyBool_Check(o)) return error();
    auto v = extract_u64(o);
    if (v) return v;
    PythonError failure = std::move(v).error();
    if (!failure.is_replaceable()) return failure;
    return error();
}

PythonError unsupported_option_error(std::string_view option, std::string_view value,
                                     std::span<const std::string_view> allowed) {
    std::string m = "unsupported ";
    m += option;
    m += ' ';
    m += quoted(value);
    m += "; expected one of ";
    bool first = true;
    for (auto a : allowed) {
        if (!first) m += ", ";
        m += a;
        first = false;
    }
    return PythonError::value_error(std::move(m));
}

namespace {

// Characters outside ASCII are classified with the interpreter's Unicode database: a character is printable
// unless its category is Other (Cc, Cf, Cs, Co, Cn) or Separator (Zl, Zp, Zs); Grapheme_Extend is the
// categories Mn and Me plus the Other_Grapheme_Extend list.
bool is_other_grapheme_extend(char32_t c) {
    switch (c) {
        case 0x09BE: case 0x09D7: case 0x0B3E: case 0x0B57: case 0x0BBE: case 0x0BD7: case 0x0CC2:
        case 0x0CD5: case 0x0CD6: case 0x0D3E: case 0x0D57: case 0x0DCF: case 0x0DDF: case 0x1B35:
        case 0x200C: case 0x302E: case 0x302F: case 0xFF9E: case 0xFF9F: case 0x1133E: case 0x11357:
        case 0x114B0: case 0x114BD: case 0x115AF: case 0x11930: case 0x1D165:
            return true;
        default:
            return (c >= 0x1D16E && c <= 0x1D172) || (c >= 0xE0020 && c <= 0xE007F);
    }
}

// Loaded when the module executes, so that quoting a text never imports: an import runs Python code, where a
// signal handler could raise KeyboardInterrupt that a message builder would have to swallow.
PyObject* category_function = nullptr;

bool needs_escape(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    if (is_other_grapheme_extend(c)) return true;
    PyObject* category = category_function;
    if (!category) return false;
    PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!ch) {
        PyErr_Clear();
        return true;
    }
    PyRef cat = PyRef::steal(PyObject_CallFunctionObjArgs(category, ch.get(), nullptr));
    if (!cat || !PyUnicode_Check(cat.get())) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(cat.get(), &len);
    if (!s || len != 2) {
        PyErr_Clear();
        return false;
    }
    if (s[0] == 'C' || s[0] == 'Z') return true;  // Zs here is never U+0020, which is ASCII
    return s[0] == 'M' && (s[1] == 'n' || s[1] == 'e');
}

}  // namespace

Status load_unicode_categories() {
    if (category_function) return Ok{};
    PyRef mod = PyRef::steal(PyImport_ImportModule("unicodedata"));
    if (!mod) return PythonError::fetch();
    category_function = PyObject_GetAttrString(mod.get(), "category");
    if (!category_function) return PythonError::fetch();
    return Ok{};
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const base::Utf8Char ch = base::decode_valid_utf8_at(text, i);
        std::string_view escape = base::short_escape(ch.code, base::EscapeStyle::Quoted);
        if (!escape.empty()) {
            out += escape;
        } else if (needs_escape(ch.code)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch.code));
            out += buf;
        } else {
            out.append(text.substr(i, ch.length));
        }
        i += ch.length;
    }
    out += '"';
    return out;
}

}  // namespace velmora::py

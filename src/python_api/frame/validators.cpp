#include "python_api/frame/validators.hpp"

#include <cstdio>

#include "core/unicode.hpp"
#include "python_api/frame/convert.hpp"

namespace velmora::py {

Status require_non_empty_string(std::string_view field, std::string_view value) {
    if (core::is_blank(value)) return PythonError::value_error(std::string(field) + " must be a non-empty string");
    return Ok{};
}

Status require_positive(std::string_view field, std::uint64_t value) {
    if (value == 0) return PythonError::value_error(std::string(field) + " must be positive");
    return Ok{};
}

bool pending_error_is_replaceable() noexcept {
    return PyErr_ExceptionMatches(PyExc_Exception) != 0;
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

bool needs_escape(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    if (is_other_grapheme_extend(c)) return true;
    static PyObject* category = nullptr;
    if (!category) {
        PyRef mod = PyRef::steal(PyImport_ImportModule("unicodedata"));
        if (mod) category = PyObject_GetAttrString(mod.get(), "category");
        if (!category) {
            PyErr_Clear();
            return false;
        }
    }
    char buf[8];
    int n = 0;
    if (c < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (c >> 12));
        buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        buf[n++] = static_cast<char>(0xF0 | (c >> 18));
        buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    PyRef ch = PyRef::steal(PyUnicode_DecodeUTF8(buf, n, "surrogatepass"));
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

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i + n > text.size()) n = text.size() - i;
        char32_t c = n == 1 ? b : (b & (0x7F >> n));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_escape(c)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.append(text.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace velmora::py

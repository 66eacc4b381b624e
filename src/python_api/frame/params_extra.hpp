// Parameter kinds beyond the standard conversions of convert.hpp.
#pragma once
#include <cstdint>

#include "python_api/frame/convert.hpp"
#include "python_api/frame/validators.hpp"

namespace velmora::py {

// A count or epoch that must be a non-negative integer: a bool, a negative or too large value and anything
// that is not an integer (None included) are refused with ValueError "<Field> must be a non-negative
// integer", during the conversion phase, so it wins over the checks of later arguments. Wrapped in
// `Def<NonNegativeInt<"n">, 0>`, leaving the parameter out gives the default while an explicit None is
// still refused.
template <Lit Field>
struct NonNegativeInt {
    std::uint64_t value = 0;

    constexpr NonNegativeInt(std::uint64_t v = 0) noexcept : value(v) {}
    constexpr operator std::uint64_t() const noexcept { return value; }

    static PyResult<NonNegativeInt> from_py(PyObject* o) {
        VM_TRY(std::uint64_t v, extract_non_negative_integer(o, Field.view()));
        return NonNegativeInt(v);
    }
};

}  // namespace velmora::py

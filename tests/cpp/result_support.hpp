// Reading the shared result type in tests: the value (a test failure when it is an error) or the message of
// a value error (a test failure for any other outcome).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/result.hpp"

namespace velmora::test {

template <class T>
T ok(base::Result<T> r) {
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().message;
        return T{};
    }
    return std::move(r).value();
}

template <class T>
std::string err(base::Result<T> r) {
    if (r) return "<no error>";
    EXPECT_EQ(r.error().kind, base::ErrorKind::Value) << r.error().message;
    return r.error().message;
}

}  // namespace velmora::test

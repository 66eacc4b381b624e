// Small helpers shared by the SQL classifier tests.
#pragma once
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sql_classifier/classifier.hpp"

namespace velmora::sql::test {

// The refusal a text meets, or what it was classified as when it was not refused.
inline std::string error_of(std::string_view sql) {
    auto r = classify_statement(sql);
    return !r ? r.error().message : "<classified as " + std::string(kind_name(r.value().kind)) + ">";
}

// The answer for a text that must be accepted; a refusal fails the test.
inline ClassifiedStatement ok(std::string_view sql) {
    auto r = classify_statement(sql);
    if (!r) {
        ADD_FAILURE() << sql.substr(0, 80) << ": " << r.error().message;
        return {};
    }
    return std::move(r).value();
}

inline std::string repeat(std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
}

// Runs fn on a new thread whose stack is `stack_bytes`, the way a caller's small-stack thread would.
inline void on_small_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace velmora::sql::test

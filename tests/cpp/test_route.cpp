/*
 * Checks that a route renders a dotted display name and a pinned hash, that validation reports the
 * first rule broken, and that the SipHash-1-3 digest ignores how input is split.
 */
#include <gtest/gtest.h>

#include "core/route.hpp"

using namespace velmora::core;

TEST(Route, DisplayAndStableHash) {
    auto r = make_route({plane::Write, layer::Shadow, "dev-1"}, "motor", "speed", variant::Desired, {"motor.speed", 3});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value()->display(), "write.shadow.dev-1.motor.speed.desired.v3");
    EXPECT_EQ(r.value()->stable_hash(), 0xD049275A5CF329F3ULL);
}

TEST(Route, RulesInOrder) {
    // Each text also breaks the rules met by the texts after it, so each message shows which rule
    // is checked first; the last case shows whitespace-only names count as empty.
    EXPECT_EQ(make_route({plane::Write, layer::Shadow, "o"}, "f", "s", variant::Request, {"x", 1}).error().message,
              "write request routes must not use the shadow layer");
    EXPECT_EQ(make_route({plane::Read, layer::Shadow, "o"}, "f", "s", variant::Request, {"x", 1}).error().message,
              "variant request is not valid for plane read");
    EXPECT_EQ(make_route({plane::Read, layer::Shadow, "o"}, "f", "s", variant::Meta, {"x", 1}).error().message,
              "shadow routes are only valid under the write plane");
    EXPECT_EQ(make_route({plane::Read, layer::Raw, "o"}, " ", "\t", variant::Meta, {"x", 1}).error().message,
              "family must be a non-empty string");
}

#include "core/siphash.hpp"

TEST(SipHash13, ChunkingDoesNotChangeTheDigest) {
    const std::string data = "the quick brown fox jumps over the lazy dog, twice over";
    SipHasher13 whole;
    whole.write(data);
    for (std::size_t step = 1; step <= 9; ++step) {
        SipHasher13 pieces;
        // Steps of 1 to 9 give pieces shorter and longer than the 8-byte block, so input held back
        // across writes is exercised; substr clamps the final piece.
        for (std::size_t i = 0; i < data.size(); i += step) pieces.write(data.substr(i, step));
        EXPECT_EQ(pieces.finish(), whole.finish()) << "step " << step;
    }
}

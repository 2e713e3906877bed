/*
 * Checks that unpack enforces MAX_UNPACKED on inflated data at the exact boundary. The container
 * is a kind byte, a method byte and a deflate stream from detail::deflate. Zeros compress to a
 * small stream, so only the inflated size can trip the cap.
 */
#include "squeeze.hpp"

#include <gtest/gtest.h>

using namespace zelvo::squeeze;

TEST(ContainerCap, DeflateToExactlyTheCapIsAcceptedOneMoreIsNot) {
    std::string zeros(MAX_UNPACKED, '\0');
    std::string c{char(KIND_FILE), char(DEFLATE)};
    c += detail::deflate(zeros);
    auto out = unpack(c);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data.size(), MAX_UNPACKED);
    out.reset();
    // One byte more than the cap must make unpack return an empty result.
    zeros.push_back('\0');
    std::string over{char(KIND_FILE), char(DEFLATE)};
    over += detail::deflate(zeros);
    EXPECT_FALSE(unpack(over));
}

// The row offsets of the virtualised views against plain prefix sums: the
// top of every row and the row at every offset, before and after heights
// change, with rows of no height, a single row and counts on both sides of
// a power of two.

#include "ui/row_offsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace nuv {
namespace {

// The top of each row and the total height, as plain sums.
std::vector<qint64> prefixSums(const std::vector<int> &heights)
{
    std::vector<qint64> sums(heights.size() + 1, 0);
    std::partial_sum(heights.begin(), heights.end(), sums.begin() + 1,
                     [](qint64 sum, qint64 height) { return sum + height; });
    return sums;
}

void expectMatches(const RowOffsets &offsets, const std::vector<int> &heights)
{
    const std::vector<qint64> sums = prefixSums(heights);
    const int n = int(heights.size());
    ASSERT_EQ(offsets.size(), heights.size());
    for (int row = -1; row <= n + 1; ++row)
        EXPECT_EQ(offsets.top(row), sums[size_t(std::clamp(row, 0, n))]) << "row " << row;
    for (qint64 y = -2; y <= sums.back() + 2; ++y) {
        // The last row whose top is at or above y: rows of no height at y
        // are passed over to the row after them.
        int expected = n == 0 ? -1 : 0;
        for (int k = 1; k <= n; ++k) {
            if (sums[size_t(k)] <= y)
                expected = std::min(k, n - 1);
        }
        EXPECT_EQ(offsets.rowAt(y), expected) << "y " << y;
    }
}

TEST(RowOffsetsTest, TopsAndRowsAtOffsetsFollowTheHeights)
{
    const std::vector<std::vector<int>> tables = {
        {}, {7}, {3, 0, 5}, {0, 0, 4, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 1, 0, 9, 2, 2, 6, 3, 1, 5, 0, 8, 2},
    };
    for (std::vector<int> heights : tables) {
        SCOPED_TRACE(::testing::Message() << heights.size() << " rows");
        RowOffsets offsets;
        offsets.assign(heights.size(), [&](size_t i) { return heights[i]; });
        expectMatches(offsets, heights);
        // Each row in turn grows, then the first shrinks to nothing.
        for (size_t row = 0; row < heights.size(); ++row) {
            heights[row] += int(row % 3) + 1;
            offsets.add(int(row), int(row % 3) + 1);
        }
        if (!heights.empty()) {
            offsets.add(0, -heights[0]);
            heights[0] = 0;
        }
        expectMatches(offsets, heights);
    }
}

} // namespace
} // namespace nuv

#pragma once

// Where each row of a long view of rows of differing heights begins: a
// Fenwick tree of the heights, so that changing one height, finding the top
// of a row and finding the row at an offset each take O(log n) steps, for
// views of hundreds of thousands of rows.

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nuv {

class RowOffsets {
public:
    // `count` rows; height(i) gives the height of row i.
    template <typename Height> void assign(std::size_t count, Height height)
    {
        tree_.assign(count + 1, 0);
        for (std::size_t i = 1; i <= count; ++i) {
            tree_[i] += height(i - 1);
            const std::size_t parent = i + (i & (~i + 1));
            if (parent <= count)
                tree_[parent] += tree_[i];
        }
    }

    std::size_t size() const { return tree_.empty() ? 0 : tree_.size() - 1; }

    // Adds delta to the height of the row.
    void add(int row, qint64 delta)
    {
        for (std::size_t i = std::size_t(row) + 1; i < tree_.size(); i += i & (~i + 1))
            tree_[i] += delta;
    }

    // The heights of the rows before the row together; the row is clamped to
    // 0..size(), so top(size()) is the height of all rows.
    qint64 top(int row) const
    {
        qint64 sum = 0;
        for (std::size_t i = std::size_t(std::clamp(row, 0, int(size()))); i > 0; i -= i & (~i + 1))
            sum += tree_[i];
        return sum;
    }

    // The last row whose top is at or above y: 0 for a y above the first
    // row, the last row for a y below the end, -1 without rows.
    int rowAt(qint64 y) const
    {
        const std::size_t n = size();
        if (n == 0)
            return -1;
        std::size_t position = 0;
        qint64 remaining = y;
        std::size_t step = 1;
        while (step * 2 <= n)
            step *= 2;
        for (; step > 0; step /= 2) {
            if (position + step <= n && tree_[position + step] <= remaining) {
                position += step;
                remaining -= tree_[position];
            }
        }
        return int(std::min(position, n - 1));
    }

private:
    std::vector<qint64> tree_;
};

} // namespace nuv

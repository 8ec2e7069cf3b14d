// An order of items in which each comes after the items it waits for, as near to their given
// order as that allows: each step takes the first item, in the given order, that waits for none
// still unplaced; where none is left (the waits form a cycle), the first unplaced one. Plain
// C++: the caller works out who waits for whom once, and the ordering reads no Python object.
#pragma once

#include <cstddef>
#include <vector>

namespace tk {

// after[i][j]: item i waits for item j. Returns the indices of the items in their order.
inline std::vector<std::size_t> dependency_order(const std::vector<std::vector<bool>>& after) {
    const std::size_t count = after.size();
    std::vector<std::size_t> order;
    std::vector<bool> placed(count, false);
    while (order.size() < count) {
        std::size_t pick = count;
        for (std::size_t i = 0; i < count && pick == count; ++i) {
            if (placed[i]) continue;
            bool ready = true;
            for (std::size_t j = 0; j < count && ready; ++j)
                if (!placed[j] && after[i][j]) ready = false;
            if (ready) pick = i;
        }
        for (std::size_t i = 0; i < count && pick == count; ++i)
            if (!placed[i]) pick = i;
        placed[pick] = true;
        order.push_back(pick);
    }
    return order;
}

}  // namespace tk

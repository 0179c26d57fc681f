// The split columns' counts of the largest nodes a drift search counted,
// kept for the other trees of the search that count the same rows over the
// same score bins: the trees of one score feature measured by psi and by the
// Jensen-Shannon distance share their bins, and the trees of each bound of a
// measure share theirs, so all of them hold the same rows at their roots and
// often at their first levels. The trees of one score feature and one kind of
// bins are grown one after another: the nodes of other bins are dropped as
// soon as a search over new bins starts, and all of them once the score
// feature's last tree is grown.
#pragma once

#include "host/host.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace zq::trees {

// `Node` holds `x_bins` and `y_bins` (the score bins it was counted over,
// held so that no other array takes their address), its listed rows
// `x_rows` and `y_rows`, and `bytes`, the memory its counts take. The search
// keeps and looks up only nodes that hold every row of both samples, so a
// node is known by the bins and the columns it was counted over, not by
// comparing its rows.
template <class Node>
class KeptNodes {
public:
    // At most this many nodes, the largest, within this many bytes: the
    // roots, which every tree of the bins shares (keeping the first levels
    // too saved a few percent more and raised the scan's peak by a fifth at
    // 10,000 rows x 50 columns).
    static constexpr size_t kNodes = 1;
    static constexpr size_t kBytes = size_t(64) << 20;

    // The kept node over these bins that `same` accepts, or null; the nodes
    // of other bins are dropped.
    template <class Same>
    std::shared_ptr<Node> find(nb::handle x_bins, nb::handle y_bins, Same same) {
        nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(),
                                    [&](const std::shared_ptr<Node> &node) {
                                        return !node->x_bins.is(x_bins) || !node->y_bins.is(y_bins);
                                    }),
                     nodes_.end());
        for (const std::shared_ptr<Node> &node : nodes_)
            if (same(*node)) return node;
        return nullptr;
    }

    // Keeps `node` where it is among the largest nodes, the smallest ones
    // dropped to make room; whether it is kept.
    bool keep(const std::shared_ptr<Node> &node) {
        if (node->bytes > kBytes) return false;
        while (!nodes_.empty()) {
            size_t bytes = node->bytes, smallest = 0;
            for (size_t i = 0; i < nodes_.size(); ++i) {
                bytes += nodes_[i]->bytes;
                if (rows_of(*nodes_[i]) < rows_of(*nodes_[smallest])) smallest = i;
            }
            if (nodes_.size() < kNodes && bytes <= kBytes) break;
            if (rows_of(*nodes_[smallest]) >= rows_of(*node)) return false;
            nodes_.erase(nodes_.begin() + (std::ptrdiff_t)smallest);
        }
        nodes_.push_back(node);
        return true;
    }

    void clear() { nodes_.clear(); }

private:
    static size_t rows_of(const Node &node) { return node.x_rows.size() + node.y_rows.size(); }
    std::vector<std::shared_ptr<Node>> nodes_;
};

}  // namespace zq::trees

#pragma once
// A node's record index: its id's position among the ids sorted ascending.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "synth/parameter.hpp"

namespace corvina::synth {

// None when the id is not among `ids`. Any thread; no alloc.
inline std::optional<std::uint64_t> node_index(const std::vector<NodeId>& ids, NodeId id) noexcept {
  auto found = std::lower_bound(ids.begin(), ids.end(), id);
  if (found == ids.end() || *found != id) return std::nullopt;
  return static_cast<std::uint64_t>(found - ids.begin());
}

}  // namespace corvina::synth

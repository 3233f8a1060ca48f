#pragma once
// The median of a benchmark's samples (0 for none): one disturbed sample (an
// iteration the host slowed, a thread clock that jumped as the thread moved
// between processors) does not move it.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvina::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace corvina::bench

#include "shell/frame_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace corvina::kit {

namespace {

using Triangles = std::vector<KitGl_Triangle>;

bool same(const KitGl_Triangle& a, const KitGl_Triangle& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::uint64_t hash_of(const KitGl_Triangle& t) {
  std::uint64_t words[sizeof(KitGl_Triangle) / 8];
  std::memcpy(words, &t, sizeof words);
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t w : words) {
    h ^= w;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return h;
}

// How far ahead a walk looks for a triangle to come back: a label that gains
// or loses a few glyphs, a shape drawn with a few more segments.
constexpr std::size_t kLookAhead = 96;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The first position in [from, min(from + kLookAhead, to)) whose hash is h
// and whose triangle is t.
std::size_t find_ahead(const Triangles& seq, const std::vector<std::uint64_t>& hashes, std::size_t base,
                       std::size_t from, std::size_t to, std::uint64_t h, const KitGl_Triangle& t) {
  const std::size_t end = std::min(to, from + kLookAhead);
  for (std::size_t k = from; k < end; ++k)
    if (hashes[k - base] == h && same(seq[k], t)) return k;
  return kNone;
}

struct Grid {
  int width, height, cols, rows;
  std::vector<unsigned char> marked;
  Grid(int w, int h)
      : width(w), height(h), cols((w + FrameDamage::kTile - 1) / FrameDamage::kTile),
        rows((h + FrameDamage::kTile - 1) / FrameDamage::kTile), marked(std::size_t(cols) * std::size_t(rows), 0) {}
  // The pixels a triangle can touch: its box (a pixel wider all round) inside its clip.
  void mark(const KitGl_Triangle& t) {
    const KitGl_Rect c{std::max(t.clip.x0, 0), std::max(t.clip.y0, 0), std::min(t.clip.x1, width),
                       std::min(t.clip.y1, height)};
    KitGl_Rect r = c;
    float lo_x = t.xyuv[0][0], hi_x = lo_x, lo_y = t.xyuv[0][1], hi_y = lo_y;
    for (int k = 1; k < 3; ++k) {
      lo_x = std::min(lo_x, t.xyuv[k][0]);
      hi_x = std::max(hi_x, t.xyuv[k][0]);
      lo_y = std::min(lo_y, t.xyuv[k][1]);
      hi_y = std::max(hi_y, t.xyuv[k][1]);
    }
    const bool finite = std::isfinite(lo_x) && std::isfinite(hi_x) && std::isfinite(lo_y) && std::isfinite(hi_y);
    if (finite) {
      auto px = [](float v) { return double(v); };
      r.x0 = int(std::clamp(std::floor(px(lo_x)) - 1.0, double(c.x0), double(c.x1)));
      r.x1 = int(std::clamp(std::ceil(px(hi_x)) + 1.0, double(c.x0), double(c.x1)));
      r.y0 = int(std::clamp(std::floor(px(lo_y)) - 1.0, double(c.y0), double(c.y1)));
      r.y1 = int(std::clamp(std::ceil(px(hi_y)) + 1.0, double(c.y0), double(c.y1)));
    }
    if (r.x1 <= r.x0 || r.y1 <= r.y0) return;
    const int tile = FrameDamage::kTile;
    for (int y = r.y0 / tile; y <= (r.y1 - 1) / tile; ++y)
      std::fill_n(marked.begin() + std::ptrdiff_t(y) * cols + r.x0 / tile, (r.x1 - 1) / tile - r.x0 / tile + 1, 1);
  }
};

// Marks every triangle that is not part of a common run of the two frames
// (same triangles, same order): a common prefix and suffix; in between, a
// walk in step where the two have as many triangles (the usual change: a
// colour, a position), else one that skips ahead on the side where the
// other's triangle comes back within a short look-ahead.
void mark_differences(const Triangles& was, const Triangles& now, Grid& g) {
  const std::size_t shorter = std::min(was.size(), now.size());
  std::size_t p = 0;
  while (p < shorter && same(was[p], now[p])) ++p;
  std::size_t s = 0;
  while (s < shorter - p && same(was[was.size() - 1 - s], now[now.size() - 1 - s])) ++s;
  const std::size_t was_end = was.size() - s, now_end = now.size() - s;
  std::vector<std::uint64_t> was_hash(was_end - p), now_hash(now_end - p);
  for (std::size_t i = p; i < was_end; ++i) was_hash[i - p] = hash_of(was[i]);
  for (std::size_t j = p; j < now_end; ++j) now_hash[j - p] = hash_of(now[j]);
  std::size_t i = p, j = p;
  while (i < was_end && j < now_end) {
    if (was_hash[i - p] == now_hash[j - p] && same(was[i], now[j])) {
      ++i, ++j;
      continue;
    }
    const std::size_t k = find_ahead(now, now_hash, p, j + 1, now_end, was_hash[i - p], was[i]);  // was[i] comes back
    const std::size_t l = find_ahead(was, was_hash, p, i + 1, was_end, now_hash[j - p], now[j]);  // now[j] was there
    if (k != kNone && (l == kNone || k - j <= l - i)) {
      for (; j < k; ++j) g.mark(now[j]);
    } else if (l != kNone) {
      for (; i < l; ++i) g.mark(was[i]);
    } else {
      g.mark(was[i++]);
      g.mark(now[j++]);
    }
  }
  for (; i < was_end; ++i) g.mark(was[i]);
  for (; j < now_end; ++j) g.mark(now[j]);
}

struct Cells {
  int c0, r0, c1, r1;
  long long area() const { return (long long)(c1 - c0) * (r1 - r0); }
  bool overlaps(const Cells& o) const { return c0 < o.c1 && o.c0 < c1 && r0 < o.r1 && o.r0 < r1; }
  Cells with(const Cells& o) const {
    return {std::min(c0, o.c0), std::min(r0, o.r0), std::max(c1, o.c1), std::max(r1, o.r1)};
  }
};

}  // namespace

std::vector<KitGl_Rect> cover_cells(const std::vector<unsigned char>& marked, int cols, int rows, int tile, int width,
                                    int height, std::size_t max_parts) {
  // Runs of marked cells per row; a run under one of the same columns in the
  // row above extends it.
  std::vector<Cells> parts;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols;) {
      if (!marked[std::size_t(r) * std::size_t(cols) + std::size_t(c)]) {
        ++c;
        continue;
      }
      int e = c;
      while (e < cols && marked[std::size_t(r) * std::size_t(cols) + std::size_t(e)]) ++e;
      auto above = std::find_if(parts.begin(), parts.end(), [&](const Cells& p) { return p.c0 == c && p.c1 == e && p.r1 == r; });
      if (above != parts.end())
        above->r1 = r + 1;
      else
        parts.push_back({c, r, e, r + 1});
      c = e;
    }
  // Too many to pair up: one box round them all.
  if (parts.size() > 256) {
    Cells all = parts.front();
    for (const Cells& p : parts) all = all.with(p);
    parts = {all};
  }
  // Join the pair that adds the least area, then whatever the join overlaps.
  while (parts.size() > std::max<std::size_t>(max_parts, 1)) {
    std::size_t a = 0, b = 1;
    long long best = std::numeric_limits<long long>::max();
    for (std::size_t x = 0; x < parts.size(); ++x)
      for (std::size_t y = x + 1; y < parts.size(); ++y) {
        const long long added = parts[x].with(parts[y]).area() - parts[x].area() - parts[y].area();
        if (added < best) best = added, a = x, b = y;
      }
    Cells joined = parts[a].with(parts[b]);
    parts.erase(parts.begin() + std::ptrdiff_t(b));
    parts.erase(parts.begin() + std::ptrdiff_t(a));
    for (bool grew = true; grew;) {
      grew = false;
      for (auto it = parts.begin(); it != parts.end(); ++it)
        if (it->overlaps(joined)) {
          joined = joined.with(*it);
          parts.erase(it);
          grew = true;
          break;
        }
    }
    parts.push_back(joined);
  }
  std::vector<KitGl_Rect> out;
  out.reserve(parts.size());
  for (const Cells& p : parts)
    out.push_back({p.c0 * tile, p.r0 * tile, std::min(p.c1 * tile, width), std::min(p.r1 * tile, height)});
  return out;
}

std::vector<KitGl_Rect> FrameDamage::update(std::vector<KitGl_Triangle>& triangles, int width, int height,
                                            bool whole) {
  std::vector<KitGl_Rect> out;
  if (width > 0 && height > 0) {
    if (whole || !valid_ || width != width_ || height != height_) {
      out.push_back({0, 0, width, height});
    } else {
      Grid g(width, height);
      mark_differences(kept_, triangles, g);
      out = cover_cells(g.marked, g.cols, g.rows, kTile, width, height, kMaxParts);
    }
  }
  std::swap(kept_, triangles);
  width_ = width;
  height_ = height;
  valid_ = width > 0 && height > 0;
  return out;
}

}  // namespace corvina::kit

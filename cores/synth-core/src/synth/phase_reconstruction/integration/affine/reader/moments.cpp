#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "dsp/lanes/intervals.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/affine_moments/batch.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth {
namespace {

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kSampleCellLimit = 16384;

using zero_rule::finite;
using zero_rule::point;

PhaseMixtureIntegrationError failed(std::uint64_t index, const PhaseMixtureWork& work) noexcept {
  return {PhaseMixtureFailure::WorkBudgetExceeded, index, 0.0, 1.0, work};
}

bool bump(std::uint32_t& counter, std::uint64_t n = 1) noexcept {
  if (n > static_cast<std::uint64_t>(kCounterMax - counter)) return false;
  counter += static_cast<std::uint32_t>(n);
  return true;
}

// index mod m in [0, m), for the power of two m a span has (CellSpan::make).
std::uint64_t cell_of(std::int64_t index, std::uint64_t m) noexcept {
  sync::ensure(m != 0 && (m & (m - 1)) == 0, "internal error: entered unreachable code: a cell count not a power of two");
  return static_cast<std::uint64_t>(index) & (m - 1);
}

// Where the phase crosses the boundary b of the scaled window, clamped into
// [0, 1]. For a point divisor d other than 0 the four quotients of
// Interval::div are two, each twice: two divisions give its bits.
Interval crossing(const CellSpan& span, double boundary) noexcept {
  const Interval x = Interval::sub(point(boundary), point(span.x));
  const double d = span.d;
  Interval t;
  if (std::isfinite(d) && d != 0.0) {
    using v2d = double __attribute__((vector_size(16)));
    const v2d q = v2d{x.lo, x.hi} / d;  // the two divisions in one instruction
    const double q1 = q[0], q2 = q[1];
    t = q1 != q1 || q2 != q2 ? Interval::whole_line()
                             : Interval{dsp::next_down(q2 < q1 ? q2 : q1), dsp::next_up(q2 > q1 ? q2 : q1)};
  } else {
    t = Interval::div(x, point(d));
  }
  return Interval::clamp_into(t, {0.0, 1.0});
}

struct ReaderTables {
  dsp::AffineMomentTables tables;
  std::uint8_t lane_path;
};

const ReaderTables& reader_tables() noexcept {
  static const ReaderTables tables{dsp::AffineMomentTables::build(),
                                   dsp::AffineMomentBatch::lane_path(dsp::cpu_features())};
  return tables;
}

std::uint8_t reader_lane_path() noexcept { return reader_tables().lane_path; }

}  // namespace

const dsp::AffineMomentTables& affine_moment_tables() noexcept { return reader_tables().tables; }

namespace {

// Storage its owner fills before reading, left uninitialised.
template <typename T, std::size_t N>
union Slots {
  Slots() noexcept {}
  T at[N];
};

namespace lanes = dsp::lanes;
using dsp::interval_lanes::down_finite;
using dsp::interval_lanes::up_finite;
using v4d = lanes::F64<4>;
using v4i = lanes::I64<4>;

// sums = terms, in four registers (the plain copy is a string move).
CORVINA_LANE_KERNEL_256 void copy_rows(MomentSet& sums, const MomentSet& terms) noexcept {
  for (std::size_t g = 0; g < 4; ++g) {
    v4d v;
    __builtin_memcpy(&v, &terms[2 * g], sizeof v);
    __builtin_memcpy(static_cast<void*>(&sums[2 * g]), &v, sizeof v);
  }
}

// zero_rule::add for the eight rows of `terms` into `sums`, two rows per
// register: the lower ends negated so that one next_up steps both ends
// outward. Rows that are not finite and proper, or sums that overflow, go
// one row at a time.
CORVINA_LANE_KERNEL_256 void add_rows(MomentSet& sums, const MomentSet& terms) noexcept {
  const v4d lower_sign{-0.0, 0.0, -0.0, 0.0};
  v4d out[4];
  v4i plain = lanes::broadcast_bits<4>(-1);  // one test of all four groups at the end
  for (std::size_t g = 0; g < 4; ++g) {
    v4d a, b;
    __builtin_memcpy(&a, &sums[2 * g], sizeof a);
    __builtin_memcpy(&b, &terms[2 * g], sizeof b);
    const v4d sum = a + b;
    // Interval::add: the candidates, ordered, stepped outward.
    const v4i ordered = lanes::less_equal(__builtin_shuffle(sum, v4i{1, 0, 3, 2}), sum) | v4i{-1, 0, -1, 0};
    const v4d stepped = (v4d)((v4i)up_finite<4>((v4d)((v4i)sum ^ (v4i)lower_sign)) ^ (v4i)lower_sign);
    plain &= lanes::finite<4>(a) & lanes::finite<4>(b) & ordered & lanes::finite<4>(stepped);
    const v4i a_zero = lanes::equal(a, v4d{}), b_zero = lanes::equal(b, v4d{});
    const v4i a_pair = a_zero & __builtin_shuffle(a_zero, v4i{1, 0, 3, 2});
    const v4i b_pair = b_zero & __builtin_shuffle(b_zero, v4i{1, 0, 3, 2});
    out[g] = lanes::select(a_pair, b, lanes::select(b_pair, a, stepped));
  }
  if (!lanes::all(plain)) {
    for (std::size_t k = 0; k < 8; ++k) sums[k] = zero_rule::add(sums[k], terms[k]);
    return;
  }
  for (std::size_t g = 0; g < 4; ++g) __builtin_memcpy(static_cast<void*>(&sums[2 * g]), &out[g], sizeof out[g]);
}

// The aligned block of whole cells at `cell` for a walk with `room` cells
// left before its last (the caller checks room >= 8): upward, the tree's
// span from the cell; downward, the block that ends at the cell, the
// largest power of two within the room that also divides cell + 1.
std::optional<dsp::MomentTree::Span> block_at(const dsp::MomentTree& tree, std::uint64_t cell, std::int64_t direction,
                                              std::uint64_t room, std::uint64_t m) noexcept {
  if (direction > 0) return dsp::MomentTree::span(tree, cell, room < m - cell ? room : m - cell);
  const std::uint64_t limit = room < cell + 1 ? room : cell + 1;
  std::uint64_t f = std::bit_floor(limit);
  while ((cell + 1) % f != 0) f /= 2;
  if (f < 8) return std::nullopt;
  const std::optional<dsp::MomentTree::Span> block = dsp::MomentTree::span(tree, cell + 1 - f, f);
  if (!block || block->elements != f) return std::nullopt;  // a tree shorter than the frame
  return block;
}

// The walks of the sub-intervals [a, b), in the order their sums take them:
// cell pieces, integrated a batch ahead of the sums, and with trees whole
// blocks of cells through the moment tree. Entries are generated from a
// cursor that runs ahead of the consumer; a piece without coordinates ends
// its sub-interval's walk there (the consumer declines at it).
class PieceStream {
 public:
  enum class Kind : std::uint8_t { Piece, NoCoordinates, Block, BlockRefused };
  struct Entry {
    Kind kind;
    std::uint32_t cells;  // of a block
    const dsp::AffineMoments* moments;
  };

  PieceStream(const std::array<CellSpan, 4>* spans, const ReaderComponents& components, bool avx2) noexcept
      : spans_(spans), components_(components), avx2_(avx2) {}

  // Walks [a, b) afresh, through the trees or cell by cell.
  void restart(std::uint64_t a, std::uint64_t b, bool use_trees) noexcept {
    i_ = a;
    b_ = b;
    use_trees_ = use_trees;
    c_ = j_ = 0;
    t_start_ = {0.0, 0.0};
    filled_ = taken_ = 0;
  }

  // The next entry in the consumer's order (moments scaled by the weight
  // where avx2); the consumer never asks past its sub-interval's walk.
  const Entry& next() noexcept {
    if (taken_ == filled_) refill();
    sync::ensure(taken_ < filled_, "internal error: entered unreachable code: a cell piece asked for past the last");
    return entries_.at[taken_++];
  }

 private:
  void refill() noexcept {
    filled_ = taken_ = 0;
    std::size_t placed = 0, blocks = 0;
    // Room for a refused block and the piece that takes its cell.
    while (filled_ + 1 < kReadAhead && i_ < b_) {
      if (c_ >= components_.count || components_.items[c_].weight.is_zero()) {
        advance_component();
        continue;
      }
      const ReaderComponent& comp = components_.items[c_];
      const CellSpan& span = spans_[i_][c_];
      const std::int64_t index = span.first + static_cast<std::int64_t>(j_) * span.direction;
      const std::uint64_t cell = cell_of(index, comp.cell_count);
      if (j_ == 0) phase_start_ = CellSpan::phase_at(span, t_start_);
      const std::uint64_t room = span.count - 1 - j_;
      if (use_trees_ && j_ > 0 && room >= 8 && comp.tree != nullptr) {
        if (const auto block = block_at(*comp.tree, cell, span.direction, room, comp.cell_count)) {
          const auto f = static_cast<std::int64_t>(block->elements);
          const Interval t_far = crossing(span, static_cast<double>(span.direction > 0 ? index + f : index + 1 - f));
          const std::optional<dsp::Coefficients8> moments =
              dsp::MomentTree::integrate(*block->record, span.direction < 0, t_start_, t_far, avx2_ ? 1 : 0);
          Entry& e = entries_.at[filled_++];
          e = {moments ? Kind::Block : Kind::BlockRefused, static_cast<std::uint32_t>(f), nullptr};
          if (moments) {
            // Blocks fill the slots from the top, pieces from the bottom.
            dsp::AffineMoments& out = moments_.at[kReadAhead - ++blocks];
            out.enclosed = 1;
            out.moments = *moments;
            if (avx2_)
              for (Interval& v : out.moments) v = dsp::moment_interval_mul(comp.weight, v);
            e.moments = &out;
            t_start_ = t_far;
            phase_start_ = CellSpan::phase_at(span, t_far);
            j_ += static_cast<std::uint64_t>(f);  // never the span's last cell
            continue;
          }
        }
      }
      Interval t_end{1.0, 1.0};
      if (j_ + 1 < span.count) t_end = crossing(span, static_cast<double>(span.direction > 0 ? index + 1 : index));
      // CellSpan::piece_coordinates, the phase at t_start kept from the
      // piece or block before.
      const Interval phase_end = CellSpan::phase_at(span, t_end);
      const Interval u0 = CellSpan::local(phase_start_, index), u1 = CellSpan::local(phase_end, index);
      Entry& e = entries_.at[filled_++];
      if (!finite(u0) || !finite(u1)) {
        e = {Kind::NoCoordinates, 0, nullptr};
        c_ = components_.count;  // the rest of this sub-interval goes unread
        advance_component();
        continue;
      }
      e = {Kind::Piece, 0, &moments_.at[placed]};
      weights_.at[placed] = comp.weight;
      pieces_.at[placed++] = {&comp.cells[cell], {u0, u1, t_start_, t_end}};
      t_start_ = t_end;
      phase_start_ = phase_end;
      if (++j_ == span.count) advance_component();
    }
    const dsp::AffineMomentTables& tables = affine_moment_tables();
    if (avx2_) {  // scaled by the component weights in the lanes
      dsp::AffineMomentBatch::integrate_packed_scaled(reader_lane_path(), tables,
                                                      std::span(pieces_.at).first(placed),
                                                      std::span(weights_.at).first(placed),
                                                      std::span(moments_.at).first(placed));
      return;
    }
    for (std::size_t k = 0; k < placed; ++k)
      moments_.at[k] = dsp::AffineMomentCell::integrate(tables, *pieces_.at[k].cell, false, pieces_.at[k].segment);
  }

  void advance_component() noexcept {
    j_ = 0;
    t_start_ = {0.0, 0.0};
    if (++c_ < components_.count) return;
    c_ = 0;
    ++i_;
  }

  static constexpr std::size_t kReadAhead = 64;

  const std::array<CellSpan, 4>* spans_;
  const ReaderComponents& components_;
  bool avx2_;
  bool use_trees_ = true;
  std::uint64_t i_ = 0, b_ = 0;
  std::uint64_t c_ = 0, j_ = 0;
  Interval t_start_{0.0, 0.0}, phase_start_{0.0, 0.0};
  Slots<Entry, kReadAhead> entries_;
  Slots<dsp::AffinePiece, kReadAhead> pieces_;
  Slots<Interval, kReadAhead> weights_;
  Slots<dsp::AffineMoments, kReadAhead> moments_;
  std::size_t filled_ = 0, taken_ = 0;
};

enum class Taken { Sums, Declined, Failed };

// One sub-interval's sums, taking its walk from the stream; the counters and
// the outcome as if each piece or block were integrated where it is taken.
// `blocks_used` counts the blocks whose moments entered the sums.
Taken sub_interval_moments(PieceStream& stream, const std::array<CellSpan, 4>& spans,
                           const ReaderComponents& components, std::uint64_t i, bool avx2, PhaseMixtureWork& work,
                           MomentSet& sums, std::uint32_t& blocks_used, PhaseMixtureIntegrationError& error) noexcept {
  using Kind = PieceStream::Kind;
  blocks_used = 0;
  if (!avx2) sums = {};
  bool first = true;  // sums still [0, 0]: adding takes the terms whole
  auto add = [&](const dsp::AffineMoments& m, const Interval& weight) {
    // sums[k] + weight·moments[k] with exact zeros kept: a [0, 0] weight or
    // moment adds nothing and a [0, 0] sum takes the product unrounded.
    if (!avx2)
      dsp::PackedEnclosure::enclose(0, m.moments, sums, weight);
    else if (first)
      copy_rows(sums, m.moments);
    else
      add_rows(sums, m.moments);
    first = false;
  };
  for (std::uint64_t c = 0; c < components.count; ++c) {
    const ReaderComponent& comp = components.items[c];
    if (comp.weight.is_zero()) continue;
    const CellSpan& span = spans[c];
    for (std::uint64_t j = 0; j < span.count;) {
      const PieceStream::Entry* e = &stream.next();
      if (e->kind == Kind::Block || e->kind == Kind::BlockRefused) {
        if (!bump(work.reader_cell_boundaries) || !bump(work.reader_moment_blocks) ||
            !bump(work.reader_moment_cells, e->cells)) {
          error = failed(i, work);
          return Taken::Failed;
        }
        if (e->kind == Kind::Block) {
          add(*e->moments, comp.weight);
          ++blocks_used;
          j += e->cells;
          continue;
        }
        if (!bump(work.reader_moment_fallbacks)) {
          error = failed(i, work);
          return Taken::Failed;
        }
        e = &stream.next();  // the refused block's first cell as a piece
      }
      if (j + 1 < span.count && !bump(work.reader_cell_boundaries)) {
        error = failed(i, work);
        return Taken::Failed;
      }
      if (e->kind == Kind::NoCoordinates) return Taken::Declined;
      if (!bump(work.reader_cell_pieces)) {
        error = failed(i, work);
        return Taken::Failed;
      }
      if (e->moments->enclosed == 0) return Taken::Declined;
      add(*e->moments, comp.weight);
      ++j;
    }
  }
  if (first) sums = {};
  return Taken::Sums;
}

// AffineReader::admit with four rows side by side, into `out`: the same
// steps, so the same bits. Values it does not form that way (moments that
// are not finite and proper, a widening or radius that overflows) go to
// admit itself.
CORVINA_LANE_KERNEL_256 bool admit_rows(const MomentSet& moments, double radius, double target, SubIntervalMoments& out) noexcept {
  if (!std::isfinite(radius) || !(radius >= 0.0)) return false;
  const v4d r{radius, radius, radius, radius};
  for (std::size_t h = 0; h < 8; h += 4) {
    v4d a, b;
    __builtin_memcpy(&a, &moments[h], sizeof a);
    __builtin_memcpy(&b, &moments[h + 2], sizeof b);
    v4d lo = __builtin_shuffle(a, b, v4i{0, 2, 4, 6});
    v4d hi = __builtin_shuffle(a, b, v4i{1, 3, 5, 7});
    bool plain = lanes::all(lanes::finite<4>(lo) & lanes::finite<4>(hi) & lanes::less_equal(lo, hi));
    if (radius != 0.0) {  // MomentEnclosures::widen by [-r, r]: a [0, 0] row takes it whole
      const v4i zero = lanes::equal(lo, v4d{}) & lanes::equal(hi, v4d{});
      const v4d wlo = down_finite<4>(lo - r), whi = up_finite<4>(hi + r);
      lo = lanes::select(zero, -r, wlo);
      hi = lanes::select(zero, r, whi);
    }
    plain = plain && lanes::all(lanes::finite<4>(lo) & lanes::finite<4>(hi));
    // moment_radii and moment_midpoints.
    const v4d mid = hi * 0.5 + lo * 0.5;
    const v4d r1 = up_finite<4>(mid - lo), r2 = up_finite<4>(hi - mid);
    const v4d rad = lanes::max_of(r1, r2);  // r2 > r1 ? r2 : r1
    plain = plain && lanes::all(lanes::finite<4>(rad) & lanes::finite<4>(mid));
    if (!plain) {
      const std::optional<SubIntervalMoments> admitted = AffineReader::admit(moments, radius, target);
      if (admitted) out = *admitted;
      return admitted.has_value();
    }
    if (!lanes::all(lanes::less_equal(rad, lanes::broadcast<4>(target)))) return false;
    const v4d first = __builtin_shuffle(lo, hi, v4i{0, 4, 1, 5});
    const v4d second = __builtin_shuffle(lo, hi, v4i{2, 6, 3, 7});
    __builtin_memcpy(static_cast<void*>(&out.enclosures[h]), &first, sizeof first);
    __builtin_memcpy(static_cast<void*>(&out.enclosures[h + 2]), &second, sizeof second);
    __builtin_memcpy(&out.midpoints[h], &mid, sizeof mid);
    __builtin_memcpy(&out.radii[h], &rad, sizeof rad);
  }
  out.candidate_panels = 1;
  return true;
}

}  // namespace

std::optional<SubIntervalMoments> AffineReader::admit(const MomentSet& moments, double radius,
                                                      double accuracy_target) noexcept {
  if (!std::isfinite(radius) || !(radius >= 0.0)) return std::nullopt;
  const MomentSet sums = MomentEnclosures::widen(moments, radius == 0.0 ? Interval{0.0, 0.0} : Interval{-radius, radius});
  for (const Interval& s : sums)
    if (!finite(s)) return std::nullopt;
  const MomentValues radii = moment_radii(sums);
  for (double r : radii)
    if (!(r <= accuracy_target)) return std::nullopt;
  const std::optional<MomentValues> mids = finite_midpoints(moment_midpoints(sums));
  if (!mids) return std::nullopt;
  return SubIntervalMoments{sums, *mids, radii, 1};
}

AffineTaken AffineReader::read(const AffineCarrierContext& context, const AffineSampleDescription& sample,
                               const GeometryLocation& location, std::uint64_t a, std::uint64_t b, double f,
                               PhaseMixtureWork& work, SampleMoments& out, PhaseMixtureIntegrationError& error) noexcept {
  constexpr AffineTaken declined = AffineTaken::NotApplicable;
  auto fail = [&error](const PhaseMixtureIntegrationError& e) {
    error = e;
    return AffineTaken::Failed;
  };
  if (!bump(work.reader_affine_attempts)) return fail(failed(a, work));
  const RateBoundGeometry& bound = *context.geometry;
  const MixtureGeometry& g = *bound.geometry;
  const double target = context.limits.accuracy_target;

  sync::ensure(location.term_count <= 4, "range end index out of range for slice of length 4");
  ReaderComponents components;
  const Interval amp = point(sample.amplitude);
  for (std::uint64_t t = 0; t < location.term_count; ++t) {
    const GeometryTerm& term = location.terms[t];
    const MixtureFrameEntry* entry = MixtureGeometry::frame_view(bound, term.level, term.frame);
    if (entry == nullptr) return declined;
    Interval weight{0.0, 0.0};
    if (!amp.is_zero() && !term.frame_weight.offset.is_zero()) weight = Interval::mul(amp, term.frame_weight.offset);
    if (!weight.is_zero() && !term.level_weight.offset.is_zero())
      weight = Interval::mul(weight, term.level_weight.offset);
    if (!finite(weight)) return declined;
    components.items[components.count++] = {static_cast<const dsp::CellPolynomial*>(entry->cells), entry->cell_count,
                                            entry->moment_tree, weight};
  }

  // Only the spans of components with a weight are read.
  Slots<std::array<CellSpan, 4>, 32> spans;
  std::array<double, 32> radius{};
  std::uint64_t cells = 0;
  const Interval abs_amp = zero_rule::magnitude(amp);
  // Nothing below counts work before the last window, so a window that fails
  // may as well be found first.
  std::array<PhaseWindow, 32> windows;
  if (!PhaseWindow::for_sub_intervals(sample, a, b, windows, context.avx2)) return declined;
  for (std::uint64_t i = a; i < b; ++i) {
    const PhaseWindow* window = &windows[i];
    Interval e = zero_rule::add(zero_rule::mul(point(g.phase_slope_bound), point(window->radius)),
                                point(g.reader_base_bound));
    e = zero_rule::mul(abs_amp, e);
    e = zero_rule::add(e, point(f));
    radius[i] = e.is_zero() ? 0.0 : Interval::mul({0.125, 0.125}, e).hi;
    if (!std::isfinite(radius[i]) || !(radius[i] >= 0.0) || !(radius[i] <= target)) return declined;
    for (std::uint64_t c = 0; c < components.count; ++c) {
      const ReaderComponent& comp = components.items[c];
      if (comp.weight.is_zero()) continue;
      const std::optional<CellSpan> span = CellSpan::make(*window, comp.cell_count);
      if (!span || comp.cells == nullptr) return declined;
      spans.at[i][c] = *span;
      cells += span->count;
      if (cells > kSampleCellLimit) return declined;
    }
  }

  bool any_tree = false;
  for (std::uint64_t c = 0; c < components.count; ++c) any_tree = any_tree || components.items[c].tree != nullptr;
  PieceStream stream(spans.at, components, context.avx2);
  stream.restart(a, b, true);
  MomentSet sums;
  // Sums of sub-interval i admitted into its result, or not.
  auto admitted = [&](std::uint64_t i) {
    if (context.avx2) return admit_rows(sums, radius[i], target, out.intervals[i]);
    const std::optional<SubIntervalMoments> result = admit(sums, radius[i], target);
    if (result) out.intervals[i] = *result;
    return result.has_value();
  };
  for (std::uint64_t i = a; i < b; ++i) {
    std::uint32_t blocks = 0;
    Taken taken = sub_interval_moments(stream, spans.at[i], components, i, context.avx2, work, sums, blocks, error);
    if (taken == Taken::Failed) return AffineTaken::Failed;
    if (taken == Taken::Sums && admitted(i)) continue;
    // Not admitted through the trees: once more cell by cell, unless no
    // component has a tree to leave out.
    if (!any_tree) return declined;
    if (blocks > 0 && !bump(work.reader_moment_fallbacks)) return fail(failed(i, work));
    stream.restart(i, i + 1, false);
    taken = sub_interval_moments(stream, spans.at[i], components, i, context.avx2, work, sums, blocks, error);
    if (taken == Taken::Failed) return AffineTaken::Failed;
    if (taken != Taken::Sums || !admitted(i)) return declined;
    stream.restart(i + 1, b, true);
  }
  if (!bump(work.affine_admitted_intervals, b - a) || !bump(work.reader_affine_admitted_intervals, b - a))
    return fail(failed(a, work));
  out.candidate_panels = work.candidate_panels;
  return AffineTaken::Moments;
}

AffineCarrierOutcome AffineReader::read(const AffineCarrierContext& context, const AffineSampleDescription& sample,
                                        const GeometryLocation& location, std::uint64_t a, std::uint64_t b, double f,
                                        PhaseMixtureWork& work) noexcept {
  AffineCarrierOutcome outcome{SampleMoments{}};
  PhaseMixtureIntegrationError error;
  const AffineTaken taken =
      read(context, sample, location, a, b, f, work, std::get<SampleMoments>(outcome.result), error);
  if (taken == AffineTaken::NotApplicable) outcome.result = AffineCarrierNotApplicable{};
  if (taken == AffineTaken::Failed) outcome.result = error;
  return outcome;
}

}  // namespace corvina::synth

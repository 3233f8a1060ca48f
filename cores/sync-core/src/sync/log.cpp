/*
 * Decides whether a log line passes by comparing its level with a limit chosen per module path,
 * and sends passing lines to standard error through spdlog. The filter and the logger are
 * published together through one atomic pointer, once per process, so later calls read them
 * without a lock. Whichever comes first wins: an explicit install, or a query or write that
 * installs the defaults itself. The environment must therefore be read before anything logs.
 */
#include "sync/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "sync/utf8.hpp"

namespace corvina::sync::log {

namespace {

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = utf8::ascii_lower(text);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A directive's module path matches the target itself or any module below it.
bool matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Not changed once published, which is what lets threads read the filter without locking.
struct Installed {
  Filter filter = Filter::default_filter();
  std::shared_ptr<spdlog::logger> logger;
};

std::mutex install_lock;
std::atomic<Installed*> installed{nullptr};

// Must not be called with install_lock held, since install takes it. If another thread installs
// first, install returns early and the second load finds that thread's object.
Installed& current() {
  Installed* now = installed.load(std::memory_order_acquire);
  if (now) return *now;
  install(Filter::default_filter(), Style::Auto);
  return *installed.load(std::memory_order_acquire);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

Filter Filter::default_filter() {
  Filter filter;
  filter.global_ = Level::Warn;
  filter.directives_.push_back({std::string(kEventLoopTarget), Level::Error});
  return filter;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  // Stays at Error unless a bare level appears; of several bare levels the last counts, so
  // "warn,debug" gives Debug.
  filter.global_ = Level::Error;
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view piece = utf8::trim_ascii(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        filter.global_ = *level;
      } else {
        // A bare module path enables everything below it.
        filter.directives_.push_back({std::string(piece), Level::Trace});
      }
      continue;
    }
    std::string_view path = utf8::trim_ascii(piece.substr(0, equals));
    auto level = parse_level(utf8::trim_ascii(piece.substr(equals + 1)));
    // Pieces such as "corvina=loud" or "=debug" are dropped without disturbing the others.
    if (!level || path.empty()) continue;
    filter.directives_.push_back({std::string(path), *level});
  }
  return filter;
}

bool Filter::allows(std::string_view target, Level level) const {
  // Off is 0 and would pass the comparison below against every limit.
  if (level == Level::Off) return false;
  Level limit = global_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& directive : directives_) {
    // The longest matching prefix sets the limit, and >= lets the later of two equal ones win.
    // With "corvina=warn,corvina::startup=debug", target "corvina::startup" matches lengths 7 and
    // 16, so Debug (4 <= 4) passes.
    if (matches(directive.prefix, target) && (!found || directive.prefix.size() >= best)) {
      best = directive.prefix.size();
      limit = directive.level;
      found = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

void install(Filter filter, Style style) {
  std::lock_guard lock(install_lock);
  // Checked under the lock, so two racing callers cannot both build a logger.
  if (installed.load(std::memory_order_acquire)) return;
  auto mode = style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("corvina", std::move(sink));
  // Lets everything through, leaving the filter as the only gate; spdlog's default level would
  // drop debug lines.
  logger->set_level(spdlog::level::trace);
  // The literal Z is true only because the time type is utc.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::trace);
  // Lives for the whole process: threads may log until _Exit.
  installed.store(new Installed{std::move(filter), std::move(logger)}, std::memory_order_release);
}

void install_from_environment() {
  const char* directives = std::getenv("CORVINA_LOG");
  const char* style = std::getenv("CORVINA_LOG_STYLE");
  // An unset variable gives the default filter (Warn), while a set one without directives parses
  // to Error.
  install(directives ? Filter::parse(directives) : Filter::default_filter(), parse_style(style ? style : ""));
}

bool enabled(std::string_view target, Level level) { return current().filter.allows(target, level); }

void flush() {
  // Does not install a logger when none exists.
  if (Installed* now = installed.load(std::memory_order_acquire)) now->logger->flush();
}

void write(Level level, std::string_view target, std::string_view text) {
  Installed& now = current();
  if (!now.filter.allows(target, level)) return;
  // The text goes in as an argument, so braces inside it are printed as they are.
  now.logger->log(to_spdlog(level), "{}: {}", target, text);
}

}  // namespace corvina::sync::log

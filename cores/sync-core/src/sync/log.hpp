#pragma once
// The leveled logger: lines on standard error, filtered per module path.
// CORVINA_LOG holds the directive list ("warn", "corvina::startup=debug", comma
// separated, module-path prefixes, the longest prefix wins); CORVINA_LOG_STYLE
// is "always", "never" or anything else for automatic colour.
// Never call it from the audio thread: send the text through a ring instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::sync::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The window shell's event-loop module: by default only its errors pass.
inline constexpr std::string_view kEventLoopTarget = "corvina::kit::shell::event_loop";

class Filter {
 public:
  // Warnings and errors everywhere, errors only from the event loop.
  static Filter default_filter();
  // Parses a directive list; unknown pieces are ignored.
  static Filter parse(std::string_view directives);
  bool allows(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string prefix;
    Level level;
  };
  Level global_ = Level::Error;
  std::vector<Directive> directives_;
};

enum class Style { Auto, Always, Never };
Style parse_style(std::string_view text);

// Installs the logger once per process from the environment; later calls do
// nothing. Logging before install uses the default filter.
void install_from_environment();
void install(Filter filter, Style style);

bool enabled(std::string_view target, Level level);
// Writes out whatever the logger still holds; for the way out of the process.
void flush();
void write(Level level, std::string_view target, std::string_view text);

inline void error(std::string_view target, std::string_view text) { write(Level::Error, target, text); }
inline void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }
inline void info(std::string_view target, std::string_view text) { write(Level::Info, target, text); }
inline void debug(std::string_view target, std::string_view text) { write(Level::Debug, target, text); }

}  // namespace corvina::sync::log

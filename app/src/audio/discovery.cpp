/*
 * Picks one bank directory, runs it through a fixed chain of checks and builds the streamed piano
 * from it. resolve_bank_location chooses the root from the environment or a list of install paths,
 * and load_bank turns the result of load_steps into a BankOutcome. Errors travel as plain strings:
 * the cancel text becomes nullopt, another error becomes the built-in piano with BankInvalid, and
 * finding no directory gives BankDegraded. Progress and cancellation go down as callbacks into the
 * long steps.
 */
#include "audio/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "audio/audio_files.hpp"
#include "audio/bank.hpp"
#include "audio/manifest.hpp"
#include "audio/paths.hpp"
#include "audio/pinned.hpp"
#include "audio/validation.hpp"
#include "sync/text.hpp"
#include "sync/utf8.hpp"

namespace corvina::app {

// Gives the modal piano as well when the kind is Streamed but the bank or its inner piano pointer
// is null, and for ResidentSampled, so each kind maps to a source.
synth::PianoSource PianoSource::synth_source() const {
  if (kind == Kind::Streamed && streamed && streamed->piano) return synth::PianoSource::from_streamed(streamed->piano);
  return synth::PianoSource::modal();
}

// Status and bank are tested separately: a BankReady whose source is BuiltInSource, or one with no
// streamed bank behind it, does not count.
bool BankOutcome::is_ready_streamed() const {
  const auto* ready = std::get_if<BankReady>(&status);
  return ready && std::holds_alternative<ExternalManifestSource>(ready->source) &&
         bank.kind == PianoSource::Kind::Streamed && bank.streamed;
}

namespace bank_discovery {
namespace {

// stat follows symbolic links, so a dangling link counts as absent; so does a path that cannot be
// reached for another reason.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string nested_bank(const std::string& base) {
  return paths::join(paths::join(base, "piano-banks"), pinned::kBankDirName);
}

std::optional<std::string> executable_dir() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For /app the slash is at 0 and substr would give an empty directory, hence the special case;
  // /opt/x/app gives /opt/x.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The manifest is read through the descriptor the walk opened. A file past
// the cap is refused by its size before anything is read.
std::expected<std::string, std::string> read_text(const paths::ResolvedFile& file) {
  const std::string& p = file.path();
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file that is read below
  // even if the path is replaced meanwhile.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(sync::fill("cannot read {}: {}", p, paths::os_error(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes)
    return std::unexpected(sync::fill("invalid piano bank manifest: manifest of {} bytes exceeds the {}-byte limit",
                                      static_cast<std::uint64_t>(st.st_size), kMaxManifestBytes));
  if (file.open_error() != 0) return std::unexpected(sync::fill("cannot read {}: {}", p, paths::os_error(file.open_error())));
  std::string text;
  char buffer[65536];
  while (true) {
    // The offset is the number of bytes collected so far, so a short read simply continues and the
    // descriptor's own file position is neither used nor moved.
    const ssize_t n = ::pread(file.fd(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sync::fill("cannot read {}: {}", p, paths::os_error(errno)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read stops at the cap as well.
    if (text.size() > kMaxManifestBytes)
      return std::unexpected(sync::fill("invalid piano bank manifest: manifest exceeds the {}-byte limit", kMaxManifestBytes));
  }
  if (!sync::utf8::is_valid(text)) return std::unexpected(sync::fill("cannot read {}: {}", p, "stream did not contain valid UTF-8"));
  return text;
}

// Pairs a status other than ready with the built-in piano; the null pointer keeps the rule that
// the streamed bank is set for Streamed only.
BankOutcome fallback(BankStatus status) {
  return BankOutcome{PianoSource{PianoSource::Kind::BuiltIn, nullptr}, std::string(kFallbackLabel), std::move(status)};
}

struct Loaded {
  std::string label;
  std::shared_ptr<const StreamedBank> bank;
};

// Each step relies on the ones before it: the manifest is parsed before it is validated, the
// validated result guides the audio check, and the index from that check feeds the bank build. The
// first failure ends the chain with its own message.
std::expected<Loaded, std::string> load_steps(const std::string& root, const BankProgress& progress, const CancelToken& cancel) {
  auto report = [&](std::uint8_t percent, std::string_view stage) {
    if (progress) progress(percent, stage);
  };
  if (cancel && cancel()) return std::unexpected(std::string(kCancelledText));
  report(3, "reading typed piano bank manifest");
  if (auto ok = paths::require_real_directory(root); !ok) return std::unexpected(ok.error());
  auto manifest_file = paths::resolve_bank_file(root, pinned::kManifestFile);
  if (!manifest_file) return std::unexpected(manifest_file.error());
  auto text = read_text(*manifest_file);
  if (!text) return std::unexpected(text.error());
  manifest_file = std::unexpected(std::string());  // closed once read
  auto manifest = parse_bank_manifest(*text);
  if (!manifest) return std::unexpected(sync::fill("invalid piano bank manifest: {}", manifest.error().display()));
  text->clear();
  auto validated = bank_validation::validate_manifest(*manifest);
  if (!validated) return std::unexpected(validated.error());
  const std::string sample_dir = paths::join(root, pinned::kSampleDir);
  if (auto ok = paths::require_real_directory(sample_dir); !ok) return std::unexpected(ok.error());
  if (auto ok = bank_provenance::verify_legal_artifacts(root, manifest->provenance.license.artifacts); !ok)
    return std::unexpected(ok.error());
  if (auto ok = audio_files::verify_sfz_documents(sample_dir, manifest->sfz_documents); !ok) return std::unexpected(ok.error());
  report(6, "verifying 641 pinned audio files");
  // This step and the build below get the cancel token themselves. A step stopped by it has to
  // return kCancelledText unchanged, because load_bank recognises a cancel by that text alone.
  auto index = audio_files::verify_audio_files(sample_dir, manifest->files, *validated, progress, cancel);
  if (!index) return std::unexpected(index.error());
  report(45, "decoding bounded resident attack prefixes");
  auto built = bank::build_streamed_bank(sample_dir, *index, *validated, progress, cancel);
  if (!built) return std::unexpected(built.error());
  report(100, "Salamander Grand V3 ready");
  return Loaded{manifest->bank.name + " \u00b7 " + validated->program_name,
                std::make_shared<const StreamedBank>(std::move(*built))};
}

}  // namespace

std::optional<BankOutcome> load_bank(std::string root, const BankProgress& progress, const CancelToken& cancel) {
  auto loaded = load_steps(root, progress, cancel);
  if (!loaded) {
    if (loaded.error() == kCancelledText) return std::nullopt;
    return fallback(BankInvalid{std::move(root), loaded.error()});
  }
  // Must be built before root is moved into the outcome below.
  const std::string manifest = paths::join(root, pinned::kManifestFile);
  return BankOutcome{PianoSource{PianoSource::Kind::Streamed, std::move(loaded->bank)}, std::move(loaded->label),
                     BankReady{ExternalManifestSource{std::move(root), manifest}}};
}

// A set CORVINA_RESOURCE_DIR is final: if its bank fails to load, the result is BankInvalid and
// the installed paths are not tried. Otherwise the first candidate that exists is taken, again
// without going on to later ones if it fails.
std::optional<BankOutcome> resolve_bank_location(const BankProgress& progress, const CancelToken& cancel) {
  if (progress) progress(1, "resolving piano bank location");
  if (cancel && cancel()) return std::nullopt;
  if (const char* env = std::getenv("CORVINA_RESOURCE_DIR")) {
    const std::string d(env);
    std::string root = d;
    // The variable may name the bank itself or a directory that holds it under piano-banks. The
    // nested path is taken only if d has no manifest of its own and the nested path exists; with
    // neither, root stays d and the load reports the error against it.
    if (!is_regular_file(paths::join(d, pinned::kManifestFile)) && exists(nested_bank(d))) root = nested_bank(d);
    return load_bank(std::move(root), progress, cancel);
  }
  std::vector<std::string> candidates;
  if (const char* appdir = std::getenv("APPDIR")) {
    candidates.push_back(paths::join(paths::join(appdir, "usr/share/corvina/piano-banks"), pinned::kBankDirName));
  }
  if (auto e = executable_dir()) {
    // Both are relative to the executable: for /opt/x/bin/app they start at /opt/x/bin/resources
    // and /opt/x/bin/../Resources.
    candidates.push_back(paths::join(paths::join(*e, "resources/piano-banks"), pinned::kBankDirName));
    candidates.push_back(paths::join(paths::join(*e, "../Resources/piano-banks"), pinned::kBankDirName));
  }
  candidates.push_back(paths::join("/usr/share/corvina/piano-banks", pinned::kBankDirName));
  for (auto& c : candidates) {
    // Existence alone decides here; whether the path is a directory with a valid bank is left to
    // load_steps.
    if (exists(c)) return load_bank(std::move(c), progress, cancel);
  }
  return fallback(BankDegraded{std::string(kNotInstalledReason), BuiltInSource{}});
}

}  // namespace bank_discovery

}  // namespace corvina::app

// Synthetic bank. Sections: layout of the 641 regions; tone synthesis; Ogg
// Vorbis encoding; the manifest and SFZ documents.
#include "test_bank.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "audio/paths.hpp"
#include "audio/pinned.hpp"
#include "sync/open_beneath.hpp"
#include "sync/stale_temporaries.hpp"
#include "sync/text.hpp"
#include "sync/thread.hpp"

namespace corvina::tools {
namespace {

namespace fs = std::filesystem;
namespace pinned = app::pinned;
using json = nlohmann::ordered_json;

constexpr std::uint32_t kRate = 48000;
constexpr const char* kDefaultProgram = "salamander-grand-v3-full";
constexpr const char* kDefaultDocument = "SalamanderGrandPianoV3.sfz";
constexpr const char* kOtherProgram = "salamander-grand-v3-sustain";
constexpr const char* kOtherDocument = "SalamanderGrandPianoV3-sustain-only.sfz";

// ---- layout ------------------------------------------------------------------

enum class Kind { Sustain, Release, Resonance, PedalDown, PedalUp };

// One sample file and how it is mapped. The layout sets all but the size and hash, one encoder
// thread fills in those two, and the SFZ and manifest writers read the result. Pedal regions leave
// the key fields at 0, and both writers leave them out.
struct Region {
  Kind kind = Kind::Sustain;
  std::string sample;  // relative to bank/
  int key_low = 0, key_high = 0, root = 0;
  int vel_low = 0, vel_high = 127;
  int layer = 0;
  std::uint64_t frames = 0;
  // A sorted map, so opcodes come out in name order in both documents, whatever order they are
  // given in.
  std::map<std::string, std::string> opcodes;
  // filled by encoding
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Both pedal kinds share one category through the default case.
const char* category(Kind k) {
  switch (k) {
    case Kind::Sustain: return "sustain";
    case Kind::Release: return "release";
    case Kind::Resonance: return "resonance";
    default: return "pedal";
  }
}

// Key 60 gives 60 % 12 = 0 and 60 / 12 - 1 = 4, so "C4"; key 21 gives "A0". Negative keys would
// index outside the table.
std::string note_name(int key) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(names[key % 12]) + std::to_string(key / 12 - 1);
}

// Long enough for the 12001-frame resident prefix and a streamed tail; the
// middle-C sustain layers are long enough for the audio smoke's whole take.
constexpr std::uint64_t kShortFrames = 14400;    // 0.3 s
constexpr std::uint64_t kSustainFrames = 24000;  // 0.5 s
constexpr std::uint64_t kMiddleCFrames = 64800;  // 1.35 s

std::vector<Region> layout() {
  // The order matters: a region's position becomes its index in the manifest and, plus one, its
  // noise seed and stream serial. The count is 30 * 16 sustain + 88 release + 69 resonance + 4
  // pedal = 641.
  std::vector<Region> regions;
  // 30 roots, every third key from A0 to C8, each covering its neighbours.
  for (int root = 21; root <= 108; root += 3) {
    for (int layer = 0; layer < 16; ++layer) {
      Region r;
    r.kind = Kind::Sustain;
      r.sample = sync::fill("samples/{}v{}.ogg", note_name(root), layer + 1);
      r.root = root;
      // Root 24 covers keys 23 to 25 and the next root, 27, covers 26 to 28, so no key is left out
      // or covered twice. The clamps cut root 21 to keys 21 and 22, and root 108 to 107 and 108.
      r.key_low = std::max(21, root - 1);
      r.key_high = std::min(108, root + 1);
      // Sixteen equal bands: layer 0 takes velocities 0 to 7, layer 15 takes 120 to 127.
      r.vel_low = layer * 8;
      r.vel_high = layer * 8 + 7;
      r.layer = layer;
      r.frames = root == 60 ? kMiddleCFrames : kSustainFrames;
      // Recorded 6 cents sharp; the mapping tunes it back.
      r.opcodes = {{"tune", "-6"}, {"amp_veltrack", "100"}, {"volume", "0"}, {"pitch_keytrack", "100"}};
      regions.push_back(std::move(r));
    }
  }
  // One release sample for each of the 88 keys, numbered from 1: key 21 is rel1 and key 108 is
  // rel88.
  for (int key = 21; key <= 108; ++key) {
    Region r;
    r.kind = Kind::Release;
    r.sample = sync::fill("samples/rel{}.ogg", key - 20);
    r.root = r.key_low = r.key_high = key;
    r.frames = kShortFrames;
    r.opcodes = {{"volume", "-12"}, {"rt_decay", "6"}, {"amp_veltrack", "100"}};
    regions.push_back(std::move(r));
  }
  // Resonance covers keys 21 to 89 only, and its files are numbered by the key itself, unlike the
  // release ones.
  for (int key = 21; key < 21 + 69; ++key) {
    Region r;
    r.kind = Kind::Resonance;
    r.sample = sync::fill("samples/harmL{}.ogg", key);
    r.root = r.key_low = r.key_high = key;
    r.frames = kShortFrames;
    r.opcodes = {{"volume", "-18"}, {"pitch_keytrack", "100"}};
    regions.push_back(std::move(r));
  }
  for (int i = 0; i < 2; ++i) {
    Region down;
    down.kind = Kind::PedalDown;
    down.sample = sync::fill("samples/pedalD{}.ogg", i + 1);
    // Two samples for each pedal direction split the velocity range at 64. Controller 64 is the
    // sustain pedal: a down sample is tied to its values 126 to 127, an up sample to 0 to 1.
    down.vel_low = i == 0 ? 0 : 64;
    down.vel_high = i == 0 ? 63 : 127;
    down.frames = kShortFrames;
    down.opcodes = {{"volume", "-20"}, {"on_locc64", "126"}, {"on_hicc64", "127"}};
    regions.push_back(down);
    // Copied so that both directions share velocity range and length; kind, file and opcodes are
    // then replaced.
    Region up = down;
    up.kind = Kind::PedalUp;
    up.sample = sync::fill("samples/pedalU{}.ogg", i + 1);
    up.opcodes = {{"volume", "-20"}, {"on_locc64", "0"}, {"on_hicc64", "1"}};
    regions.push_back(up);
  }
  return regions;
}

// ---- tone synthesis ------------------------------------------------------------

std::vector<float> synthesize(const Region& r, std::uint32_t seed) {
  const std::uint64_t n = r.frames;
  // Interleaved stereo: frame i has its left sample at 2 * i and its right one at 2 * i + 1, the
  // order that encode takes apart again.
  std::vector<float> out(n * 2);
  if (r.kind == Kind::PedalDown || r.kind == Kind::PedalUp) {
    // A generator of its own, seeded per region, keeps the noise independent of which thread makes
    // it and when.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
      // The noise falls by a factor of e every 2400 frames, which is 50 ms; after the 14400 frames
      // of a pedal sample it is down to about 0.0005.
      const float env = 0.2f * std::exp(-static_cast<float>(i) / 2400.0f);
      out[2 * i] = env * noise(rng);
      out[2 * i + 1] = env * noise(rng);
    }
    return out;
  }
  // Sustain samples sound 6 cents sharp of their root.
  const double cents = r.kind == Kind::Sustain ? 6.0 : 0.0;
  // Key 69 is 440 Hz. Middle C, key 60, comes out near 262.5 Hz instead of 261.6 because of the 6
  // cents, which the region's tune opcode of -6 takes back. Change one and the other must follow.
  const double hz = 440.0 * std::exp2((r.root - 69) / 12.0 + cents / 1200.0);
  // Harder layers are louder: layer 0 has a level of about 0.099, layer 15 one of 0.38.
  const double level = r.kind == Kind::Sustain ? 0.08 + 0.3 * (r.layer + 1) / 16.0 : 0.15;
  const double decay = r.kind == Kind::Sustain ? 1.6 : 0.12;  // seconds
  for (std::uint64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // A 3 ms ramp, 144 frames, lets the tone start from zero without a click.
    const double attack = std::min(1.0, t / 0.003);
    const double tail = std::min(1.0, static_cast<double>(n - i) / 480.0);  // 10 ms fade to silence
    const double env = level * attack * tail * std::exp(-t / decay);
    const double w = 2.0 * M_PI * hz * t;
    // The three partials add up to at most 1 + 0.3 + 0.1 = 1.4, so after the division no sample
    // exceeds the envelope, and nothing clips.
    const double v = env * (std::sin(w) + 0.3 * std::sin(2.0 * w) + 0.1 * std::sin(3.0 * w)) / 1.4;
    out[2 * i] = static_cast<float>(v);
    out[2 * i + 1] = static_cast<float>(v * 0.9);
  }
  return out;
}

// ---- Ogg Vorbis encoding --------------------------------------------------------

std::expected<std::string, std::string> encode(const std::vector<float>& interleaved, int serial) {
  // The encoder objects build on each other in the order info, comment, analysis state, block.
  // They are cleared in the opposite order at the end, and a failed set-up has only the info to
  // clear.
  vorbis_info vi;
  vorbis_info_init(&vi);
  // Variable bit rate at quality 0.0, near the bottom of the encoder's scale, which keeps the
  // files small.
  if (vorbis_encode_init_vbr(&vi, 2, kRate, 0.0f) != 0) {
    vorbis_info_clear(&vi);
    return std::unexpected(std::string("vorbis encoder set-up failed"));
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_comment_add_tag(&vc, "ENCODER", "corvina make-test-bank");
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  // The serial number is written into every Ogg page, so it has to be the same on each run for the
  // bytes to be the same.
  ogg_stream_init(&os, serial);
  std::string bytes;
  ogg_page og;
  auto write_page = [&] {
    bytes.append(reinterpret_cast<const char*>(og.header), static_cast<std::size_t>(og.header_len));
    bytes.append(reinterpret_cast<const char*>(og.body), static_cast<std::size_t>(og.body_len));
  };
  ogg_packet header, comments, codebooks;
  // The three header packets must lead the stream. Flushing right after them closes their last
  // page, since Vorbis audio has to begin on a fresh one.
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  while (ogg_stream_flush(&os, &og) != 0) write_page();

  // Moves everything the encoder has ready one stage on: blocks to packets, packets to pages,
  // pages to bytes. Pageout hands over a page only once it is reasonably full, so some packets
  // stay behind until a later call or the final flush.
  auto drain = [&] {
    ogg_packet op;
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &op)) {
        ogg_stream_packetin(&os, &op);
        while (ogg_stream_pageout(&os, &og) != 0) write_page();
      }
    }
  };
  const std::size_t frames = interleaved.size() / 2;
  constexpr std::size_t kChunk = 4096;
  for (std::size_t at = 0; at < frames; at += kChunk) {
    // The last chunk is shorter: 14400 frames go in as three chunks of 4096 and one of 2112.
    const std::size_t count = std::min(kChunk, frames - at);
    // The encoder wants one array per channel, so the interleaved samples are split here.
    float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i) {
      buffer[0][i] = interleaved[2 * (at + i)];
      buffer[1][i] = interleaved[2 * (at + i) + 1];
    }
    vorbis_analysis_wrote(&vd, static_cast<int>(count));
    drain();
  }
  // Writing zero frames tells the encoder that the input has ended. Only then does it give out its
  // last blocks, with the end-of-stream mark, so one more drain must follow.
  vorbis_analysis_wrote(&vd, 0);
  drain();
  while (ogg_stream_flush(&os, &og) != 0) write_page();

  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return bytes;
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is not looked at here: without the folder the file cannot be opened, and the check
  // at the end reports that.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may fail to reach the disk only at this point.
  f.close();
  if (!f) return std::unexpected(sync::fill("cannot write {}", path.string()));
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(sync::fill("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- manifest and SFZ documents ------------------------------------------------

std::string sfz_document(const std::vector<Region>& regions, bool sustain_only) {
  std::string out = "// Corvina synthetic test bank\n<control>\ndefault_path=samples/\n";
  for (const Region& r : regions) {
    if (sustain_only && r.kind != Kind::Sustain) continue;
    // Only the file name goes in, as default_path already supplies the folder: "samples/C4v1.ogg"
    // becomes "C4v1.ogg".
    out += sync::fill("<region> sample={} lovel={} hivel={}", fs::path(r.sample).filename().string(), r.vel_low, r.vel_high);
    if (r.kind != Kind::PedalDown && r.kind != Kind::PedalUp)
      out += sync::fill(" lokey={} hikey={} pitch_keycenter={}", r.key_low, r.key_high, r.root);
    if (r.kind == Kind::Release) out += " trigger=release";
    for (const auto& [name, value] : r.opcodes) out += " " + name + "=" + value;
    out += "\n";
  }
  return out;
}

json manifest(const std::vector<Region>& regions, const std::string& doc_sha, std::uint64_t doc_bytes,
              const std::string& other_sha, std::uint64_t other_bytes) {
  // Call this only after all regions are encoded, as it copies their sizes and hashes. Files and
  // regions are parallel lists, one entry in each for every region.
  json files = json::array();
  json region_list = json::array();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    files.push_back({{"path", r.sample},
                     {"bytes", r.bytes},
                     {"sha256", r.sha256},
                     {"sampleRate", kRate},
                     {"channels", 2},
                     {"frames", r.frames},
                     {"categories", json::array({category(r.kind)})}});
    // Regions are listed under the default program alone; the sustain-only program appears just
    // through its document entry.
    json region = {{"index", i},
                   {"program", kDefaultProgram},
                   {"document", kDefaultDocument},
                   {"category", category(r.kind)},
                   {"sample", r.sample}};
    if (r.kind != Kind::PedalDown && r.kind != Kind::PedalUp)
      region["keyRange"] = {{"low", r.key_low}, {"high", r.key_high}, {"root", r.root}};
    region["velocity"] = {{"low", r.vel_low}, {"high", r.vel_high}};
    json opcodes = json::object();
    for (const auto& [name, value] : r.opcodes) opcodes[name] = value;
    region["opcodes"] = opcodes;
    region_list.push_back(std::move(region));
  }
  json artifacts = json::array();
  for (const auto& row : pinned::kLegalArtifacts) {
    json a = {{"role", row.role}, {"path", row.path}};
    if (!row.source_url.empty()) a["sourceUrl"] = row.source_url;
    a["bytes"] = row.bytes;
    a["sha256"] = row.sha256;
    artifacts.push_back(std::move(a));
  }
  // The JSON type keeps keys in the order written here, so equal input gives equal text. The
  // capability counts and the second document's regionCount come from pinned constants, not from
  // the region list, so a change to the layout must keep them in step.
  return json{
      {"schema", pinned::kSchema},
      {"bank",
       {{"id", pinned::kBankId}, {"name", pinned::kBankName}, {"version", pinned::kBankVersion}, {"defaultProgram", kDefaultProgram}}},
      {"programs",
       json::array({{{"id", kDefaultProgram}, {"name", "Full concert grand"}, {"document", kDefaultDocument}, {"default", true}},
                    {{"id", kOtherProgram}, {"name", "Sustain layers only"}, {"document", kOtherDocument}, {"default", false}}})},
      {"sfzDocuments",
       json::array({{{"path", kDefaultDocument}, {"program", kDefaultProgram}, {"regionCount", regions.size()}, {"bytes", doc_bytes}, {"sha256", doc_sha}},
                    {{"path", kOtherDocument}, {"program", kOtherProgram}, {"regionCount", pinned::kSustainRegions}, {"bytes", other_bytes}, {"sha256", other_sha}}})},
      {"files", files},
      {"regions", region_list},
      {"capabilities",
       {{"audioEncoding", pinned::kAudioEncoding},
        {"channelCounts", json::array({pinned::kChannels})},
        {"sampleRates", json::array({pinned::kSampleRate})},
        {"pedalSamples", pinned::kPedalRegions},
        {"releaseSamples", pinned::kReleaseRegions},
        {"resonanceSamples", pinned::kResonanceRegions},
        {"sustainSamples", pinned::kSustainRegions},
        {"releaseTrigger", pinned::kReleaseTrigger},
        {"sustainPedalControl", pinned::kSustainPedalControl},
        {"untouchedAudio", pinned::kUntouchedAudio}}},
      {"provenance",
       {{"title", pinned::kTitle},
        {"originalAuthor", pinned::kOriginalAuthor},
        {"contributors", json::array({{{"name", pinned::kContributorName}, {"role", pinned::kContributorRole}}})},
        {"landingPage", pinned::kLandingPage},
        {"archive",
         {{"url", pinned::kArchiveUrl}, {"fileName", pinned::kArchiveFileName}, {"bytes", pinned::kArchiveBytes}, {"sha256", pinned::kArchiveSha256}}},
        {"license",
         {{"expression", pinned::kLicenseExpression},
          {"name", pinned::kLicenseName},
          {"url", pinned::kLicenseUrl},
          {"legalCode", pinned::kLegalCodePath},
          {"notice", pinned::kNoticePath},
          {"artifacts", artifacts}}}}}};
}

// The legal texts: their source beside the build and where the bank holds them.
struct LegalFile {
  const char* source;
  std::string_view target;
};
// Sources are looked up in the pinned legal folder, targets are relative to the bank's root. Both
// the writer and bank_paths go through this table.
constexpr LegalFile kLegalFiles[] = {{"NOTICE", pinned::kNoticePath},
                                     {"LICENSE-CC-BY-3.0.txt", pinned::kLegalCodePath},
                                     {"README", pinned::kEvidencePath}};

// Region paths are relative to the sample folder, but the marker and the writer count from the
// bank's root; this turns the first into the second.
std::string in_bank(std::string_view relative) { return std::string(pinned::kSampleDir) + "/" + std::string(relative); }

// A relative path of plain components, as the tool writes them.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t from = 0;
  // The bound is <= because the last part ends at the text's end: for "a/b" the parts start at 0
  // and 2, then from becomes 4 and the loop stops. A doubled slash shows up as an empty part and
  // is refused.
  while (from <= path.size()) {
    const std::size_t slash = std::min(path.find('/', from), path.size());
    const std::string_view part = path.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = slash + 1;
  }
  return true;
}

// Why a folder's marker does not make any of its files this tool's.
struct NoMarker {
  // The kinds stay apart because refusal words each one differently, and install_bank treats
  // Missing as a marker that went away during the run.
  enum Kind { Missing, Unusable, Unreadable } kind;
  std::string why;  // Unusable: what is wrong with it; Unreadable: the system's error
};

// A larger marker is no marker of this tool, which writes about 40 KiB.
constexpr std::size_t kMaxMarkerBytes = 1u << 20;

// The files the marker in the folder `dir` lists, read beneath it.
std::expected<MarkerList, NoMarker> read_marker(int dir) {
  auto opened = sync::open_beneath(dir, kMarkerFile);
  if (!opened) {
    const sync::BeneathError& e = opened.error();
    // This pair of values is how an absent marker shows up; other errors mean that its state is
    // unknown.
    if (e.kind == sync::BeneathRefusal::Inspect && e.error == ENOENT) return std::unexpected(NoMarker{NoMarker::Missing, ""});
    if (e.kind == sync::BeneathRefusal::SymbolicLink || e.kind == sync::BeneathRefusal::NotRegular)
      return std::unexpected(NoMarker{NoMarker::Unusable, "it is not a regular file"});
    return std::unexpected(NoMarker{NoMarker::Unreadable, e.code().message()});
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(opened->fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NoMarker{NoMarker::Unreadable, std::system_category().message(errno)});
    }
    if (got == 0) break;
    // Tested before appending, so a huge file is given up on after at most 1 MiB has been kept.
    if (text.size() + static_cast<std::size_t>(got) > kMaxMarkerBytes)
      return std::unexpected(NoMarker{NoMarker::Unusable, sync::fill("it is larger than {} bytes", kMaxMarkerBytes)});
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto list = parse_marker(text);
  if (!list) return std::unexpected(NoMarker{NoMarker::Unusable, list.error()});
  return std::move(*list);
}

// The marker's list in a form made for lookups: files with their sizes, and each folder that leads
// to one of them. The sizes mean nothing when sizes_known is false.
struct Listed {
  std::map<std::string, std::uint64_t, std::less<>> files;
  std::set<std::string, std::less<>> folders;
  bool sizes_known = true;
};

// The first entry beneath the folder `dir` (at `relative` in the bank) that
// the marker does not account for. Every step is taken from the descriptor
// of the folder above it, so a folder renamed or replaced meanwhile (another
// run installing its bank) cannot mix two trees; an entry that went
// meanwhile is no foreign one.
std::expected<std::optional<std::string>, std::string> first_unlisted(int dir, const std::string& relative,
                                                                       const Listed& listed) {
  auto names = sync::folder_names(dir);
  if (!names) return std::unexpected(std::system_category().message(names.error()));
  std::sort(names->begin(), names->end());  // the same entry named on every run
  for (const std::string& name : *names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat info;
    // A symbolic link is looked at as itself, not as what it points to. It then counts as neither
    // file nor folder and is reported as foreign.
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    if (S_ISREG(info.st_mode)) {
      // The marker does not list itself. Since the whole path is compared, only the one at the
      // bank's root is exempt.
      if (path == kMarkerFile) continue;
      const auto file = listed.files.find(path);
      // A listed file whose size has changed counts as foreign. Path and size are all that is
      // compared; the contents are not read.
      if (file != listed.files.end() && (!listed.sizes_known || static_cast<std::uint64_t>(info.st_size) == file->second))
        continue;
    } else if (S_ISDIR(info.st_mode) && listed.folders.contains(path)) {
      // If the folder was swapped for a link after the look above, NOFOLLOW makes the open fail
      // rather than walk into another tree.
      const sync::FileDescriptor inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner) {
        if (errno == ENOENT) continue;
        return std::unexpected(std::system_category().message(errno));
      }
      auto found = first_unlisted(inner.get(), path, listed);
      // Both an error and a found entry end the whole walk; only a folder with nothing foreign
      // lets it go on.
      if (!found || *found) return found;
      continue;
    }
    // Reached by unlisted files, files of the wrong size, unlisted folders even when empty, links,
    // and special files such as sockets.
    return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

// Why a folder could not be checked: its marker, or the system's error.
using Unchecked = std::variant<NoMarker, std::string>;

// The first entry of the folder `dir` that its marker does not account for:
// every regular file must be listed (with its size, where known), every
// folder must hold listed files; links and other entries never are. None
// when there is no such entry.
std::expected<std::optional<std::string>, Unchecked> foreign_entry(const std::string& dir_text) {
  const auto dir = sync::open_directory(dir_text);
  if (!dir) return std::unexpected(dir.error().code().message());
  // Read through the descriptor that is walked below, so list and tree belong to the same folder
  // even if the path is renamed in between.
  auto list = read_marker(dir->get());
  if (!list) return std::unexpected(list.error());
  Listed listed;
  listed.sizes_known = list->sizes_known;
  for (const WrittenFile& f : list->files) {
    listed.files.emplace(f.path, f.bytes);
    // Adds each leading folder: "a/b/c.ogg" gives "a" and "a/b".
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1))
      listed.folders.insert(f.path.substr(0, slash));
  }
  auto found = first_unlisted(dir->get(), "", listed);
  if (!found) return std::unexpected(found.error());
  return std::move(*found);
}

constexpr std::string_view kLeftAsItIs = "it is left as it is: choose an empty or new folder";

std::string refusal(const std::string& out, const std::string& entry) {
  return sync::fill("{} holds {}, which this tool did not write; {}", out, entry, kLeftAsItIs);
}

// Why `out` is refused when it could not be checked.
std::string refusal(const std::string& out, const Unchecked& unchecked) {
  const auto* no = std::get_if<NoMarker>(&unchecked);
  if (!no) return sync::fill("cannot read the folder {}: {}", out, std::get<std::string>(unchecked));
  switch (no->kind) {
    case NoMarker::Missing:
      return sync::fill("{} holds files this tool did not write (it has no {}); {}", out, kMarkerFile, kLeftAsItIs);
    case NoMarker::Unusable:
      return sync::fill("{} holds a {} that is not this tool's marker ({}), so nothing in it counts as written by this "
                        "tool; {}",
                        out, kMarkerFile, no->why, kLeftAsItIs);
    case NoMarker::Unreadable:
      return sync::fill("cannot read {}/{}: {}; the folder is left as it is", out, kMarkerFile, no->why);
  }
  return {};
}

}  // namespace

// Writes the form that parse_marker reads back: the fixed heading, then one line per file, such as
// "1234 a/b.ogg". A path may hold spaces, as the first space ends the size, but no line feed.
std::string marker_text(const std::vector<WrittenFile>& files) {
  std::string out(kMarkerText);
  for (const WrittenFile& f : files) out += sync::fill("{} {}\n", f.bytes, f.path);
  return out;
}

std::expected<MarkerList, std::string> parse_marker(std::string_view text) {
  MarkerList list;
  // An earlier marker with nothing after its heading holds no list, so the paths a bank has today
  // are taken, without sizes. This must be tested before the prefixes: as a plain prefix match it
  // would yield an empty list and make every file foreign.
  if (text == kEarlierMarkerText) {
    for (std::string& path : bank_paths()) list.files.push_back({std::move(path), 0});
    list.sizes_known = false;
    return list;
  }
  if (text.starts_with(kMarkerText)) {
    text.remove_prefix(kMarkerText.size());
  } else if (text.starts_with(kEarlierMarkerText)) {
    text.remove_prefix(kEarlierMarkerText.size());
  } else {
    return std::unexpected(std::string("its first line is not the one this tool writes"));
  }
  std::size_t line = 1;
  while (!text.empty()) {
    ++line;
    const std::size_t end = text.find('\n');
    // Each entry is written with its line feed, so a last line without one means that the marker
    // was cut short.
    if (end == std::string_view::npos) return std::unexpected(sync::fill("its line {} has no line feed", line));
    const std::string_view entry = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = entry.find(' ');
    WrittenFile f;
    const char* first = entry.data();
    const auto [stop, error] = std::from_chars(first, first + std::min(space, entry.size()), f.bytes);
    // The number must run right up to the space: "12x a" stops after "12" and is refused, as is a
    // size too large for the field. The test for a missing space comes first, so first + space is
    // never formed without one.
    if (space == std::string_view::npos || space == 0 || error != std::errc() || stop != first + space ||
        !plain_relative(entry.substr(space + 1)))
      return std::unexpected(sync::fill("its line {} is not \"<bytes> <path>\"", line));
    f.path = std::string(entry.substr(space + 1));
    list.files.push_back(std::move(f));
  }
  return list;
}

// Must name the same files that write_test_bank puts into a bank, the marker aside. Earlier
// markers without a list are judged by it, so renaming a sample makes old banks of that kind count
// as foreign.
std::vector<std::string> bank_paths() {
  std::vector<std::string> paths;
  for (const LegalFile& f : kLegalFiles) paths.emplace_back(f.target);
  for (const Region& r : layout()) paths.push_back(in_bank(r.sample));
  paths.push_back(in_bank(kDefaultDocument));
  paths.push_back(in_bank(kOtherDocument));
  paths.emplace_back(pinned::kManifestFile);
  return paths;
}

std::expected<void, std::string> write_test_bank(const std::string& out_text, unsigned threads,
                                                 const std::atomic<bool>* stop) {
  auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
  const fs::path out(out_text);
  std::error_code ec;
  // The bank is only ever built into a new folder, so nothing already there can mix with it or
  // escape the marker.
  if (fs::exists(out, ec)) return std::unexpected(sync::fill("{} already exists", out_text));
  const fs::path samples = out / in_bank("samples");
  fs::create_directories(samples, ec);
  if (ec) return std::unexpected(sync::fill("cannot create {}: {}", samples.string(), ec.message()));

  // Every file goes through here, so that the marker lists exactly what was written.
  std::mutex written_lock;
  std::vector<WrittenFile> written;
  auto put = [&](std::string relative, std::string_view bytes) -> std::expected<void, std::string> {
    // The file is written outside the lock so that workers do not wait for each other's disk
    // writes, and listed only once the write has succeeded.
    if (auto ok = write_file(out / relative, bytes); !ok) return ok;
    std::lock_guard lock(written_lock);
    written.push_back({std::move(relative), bytes.size()});
    return {};
  };

  // Legal texts, byte for byte as the build pinned them.
  const fs::path legal(pinned::kLegalSourceDir);
  for (const LegalFile& f : kLegalFiles) {
    auto text = read_file(legal / f.source);
    if (!text) return std::unexpected(text.error());
    if (auto ok = put(std::string(f.target), *text); !ok) return ok;
  }

  std::vector<Region> regions = layout();
  // Each worker takes the next free index, so a region belongs to exactly one thread, which may
  // fill in its fields without a lock.
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::string failure;
  auto worker = [&] {
    while (!stopped()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= regions.size()) return;
      Region& r = regions[i];
      // Seed and serial depend on the region and not on the thread, so the number of threads does
      // not change the output.
      auto bytes = encode(synthesize(r, static_cast<std::uint32_t>(i + 1)), static_cast<int>(i + 1));
      std::expected<void, std::string> ok;
      if (bytes) {
        r.bytes = bytes->size();
        r.sha256 = app::paths::sha256_hex(*bytes);
        ok = put(in_bank(r.sample), *bytes);
      } else {
        ok = std::unexpected(bytes.error());
      }
      if (!ok) {
        std::lock_guard lock(failure_lock);
        // The first error is the one reported. The worker that met it ends, while the others go on
        // until the work or the run is over.
        if (failure.empty()) failure = ok.error();
        return;
      }
    }
  };
  std::vector<sync::NamedThread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    auto thread = sync::NamedThread::spawn(sync::fill("bank encoder {}", t), worker);
    if (!thread) return std::unexpected(thread.error());
    pool.push_back(std::move(*thread));
  }
  // Sizes and hashes are complete only after the join, and the documents below depend on them.
  for (auto& t : pool) t.join();
  if (!failure.empty()) return std::unexpected(failure);
  if (stopped()) return std::unexpected(std::string("stopped"));

  const std::string doc = sfz_document(regions, false);
  const std::string other = sfz_document(regions, true);
  if (auto ok = put(in_bank(kDefaultDocument), doc); !ok) return ok;
  if (auto ok = put(in_bank(kOtherDocument), other); !ok) return ok;
  const json m = manifest(regions, app::paths::sha256_hex(doc), doc.size(), app::paths::sha256_hex(other), other.size());
  if (auto ok = put(std::string(pinned::kManifestFile), m.dump(2) + "\n"); !ok) return ok;
  // Workers finish in a different order from run to run; sorting gives the marker a stable text.
  std::sort(written.begin(), written.end(), [](const WrittenFile& a, const WrittenFile& b) { return a.path < b.path; });
  // Written last and past put, so the marker does not list itself, and a bank that was not
  // finished has none.
  return write_file(out / std::string(kMarkerFile), marker_text(written));
}

std::expected<void, std::string> check_target(const std::string& out_text) {
  const fs::path out(out_text);
  std::error_code ec;
  // The link itself is examined, so a symbolic link to a folder is refused as not being a folder.
  const fs::file_status st = fs::symlink_status(out, ec);
  // Asked before the error, since an absent path may set ec as well and is a good target.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(sync::fill("cannot look at {}: {}", out_text, ec.message()));
  if (st.type() != fs::file_type::directory)
    return std::unexpected(sync::fill("{} exists and is not a folder; it is left as it is", out_text));
  fs::directory_iterator entries(out, ec);
  if (ec) return std::unexpected(sync::fill("cannot read the folder {}: {}", out_text, ec.message()));
  // An empty folder needs no marker; going on would refuse it for lacking one.
  if (entries == fs::directory_iterator()) return {};
  auto foreign = foreign_entry(out_text);
  if (!foreign) return std::unexpected(refusal(out_text, foreign.error()));
  if (*foreign) return std::unexpected(refusal(out_text, **foreign));
  return {};
}

std::expected<void, std::string> install_bank(const std::string& staging_text, const std::string& out_text,
                                              const std::function<void()>& meanwhile) {
  const fs::path staging(staging_text);
  const fs::path out(out_text);
  // Swaps the new bank in by steps: check the target, move the old bank into the staging folder,
  // check it again there, then rename the new one into place. A refusal after the first move
  // renames the old bank back. The optional meanwhile call runs in the gap between check and move,
  // where another process could interfere.
  if (auto ok = check_target(out_text); !ok) return ok;
  std::error_code ec;
  const fs::path replaced = staging / "replaced";
  bool had_old = fs::symlink_status(out, ec).type() == fs::file_type::directory;
  if (meanwhile) meanwhile();
  if (had_old) {
    fs::rename(out, replaced, ec);
    // Gone since the check (another run moved it away): nothing to replace.
    if (ec == std::errc::no_such_file_or_directory) had_old = false;
    else if (ec) return std::unexpected(sync::fill("cannot move the old bank out of {}: {}", out_text, ec.message()));
  }
  if (had_old) {
    // Checked again where nothing but this run writes: a file put into the
    // old bank since the first check goes back with it.
    if (fs::directory_iterator(replaced, ec) != fs::directory_iterator()) {
      auto foreign = foreign_entry(replaced.string());
      if (!foreign || *foreign) {
        std::error_code back;
        fs::rename(replaced, out, back);
        if (foreign) return std::unexpected(refusal(out_text, **foreign));
        const auto* no = std::get_if<NoMarker>(&foreign.error());
        if (no && no->kind == NoMarker::Missing)
          return std::unexpected(sync::fill("{} lost its marker while the bank was made", out_text));
        return std::unexpected(refusal(out_text, foreign.error()));
      }
    }
  }
  // The caller must have built the bank under this name in the staging folder. Renaming onto an
  // absent path or an empty folder works, while a folder with contents makes it fail, so what
  // appeared there meanwhile is not overwritten.
  fs::rename(staging / std::string(pinned::kSampleDir), out, ec);
  if (ec) {
    std::error_code back;
    if (had_old) fs::rename(replaced, out, back);
    // Absent or moved aside a moment ago, and there again: made meanwhile.
    if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists || ec == std::errc::not_a_directory)
      return std::unexpected(sync::fill(
          "{} was made again while this run moved its bank in (by another run of this tool, or by anything else); it "
          "is left as it is: run again to replace it",
          out_text));
    return std::unexpected(sync::fill("cannot move the bank into {}: {}", out_text, ec.message()));
  }
  // The new bank is already in place, so a failure here does not fail the install; removing the
  // staging folder tries again.
  fs::remove_all(replaced, ec);
  return {};
}

// ---- staging ----------------------------------------------------------------------

std::expected<Staging, std::string> Staging::create(const std::string& out) {
  std::string pattern = out + ".partial-XXXXXX";
  // mkdtemp fills in the X's in place, so from here on pattern is the folder's real name.
  if (!::mkdtemp(pattern.data())) return std::unexpected(sync::fill("cannot create a folder beside {}", out));
  const std::string marker = pattern + "/" + std::string(kStagingMarkerFile);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  constexpr std::string_view kText = "staging of a make-test-bank run; the next run removes it once this one is gone\n";
  // The kernel drops this lock when the descriptor closes, even if the process is killed. That is
  // how a later run tells a dead run's folder from one still in use.
  if (fd < 0 || ::write(fd, kText.data(), kText.size()) != ssize_t(kText.size()) || ::flock(fd, LOCK_EX) != 0) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return std::unexpected(sync::fill("cannot mark the staging folder {}", pattern));
  }
  return Staging(pattern, fd);
}

// The source is left with no path and no descriptor, so its destructor neither deletes the folder
// nor releases the lock.
Staging::Staging(Staging&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), lock_(std::exchange(other.lock_, -1)) {}

Staging::~Staging() { remove(); }

// The folder goes before the lock, so no other run finds it unlocked while it is being deleted. A
// second call does nothing, which lets the destructor follow an explicit one.
void Staging::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
  if (lock_ >= 0) ::close(std::exchange(lock_, -1));
}

// Returns how many folders were removed, and 0 as well when the parent folder cannot be opened.
std::size_t remove_stale_staging(const std::string& out_text) {
  const fs::path out(out_text);
  // The folder as mkdtemp resolves it when a run makes its staging there.
  const std::string beside = out.parent_path().empty() ? std::string(".") : out.parent_path().string();
  const sync::FileDescriptor dir(::open(beside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // Must match the pattern in Staging::create: for "/x/bank" the folders looked for in "/x" start
  // with "bank.partial-".
  const std::string prefix = out.filename().string() + ".partial-";
  return sync::remove_unlocked_temporaries(dir.get(), {.prefix = prefix, .lock_file = kStagingMarkerFile}).size();
}

}  // namespace corvina::tools

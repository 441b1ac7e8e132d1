// Writes the seed corpora of the fuzz targets:
//   quillex_fuzz_seeds CORPUS_DIR OUT_DIR
// makes OUT_DIR/<target>/ for every target and fills it with
//   * each member of each archive in CORPUS_DIR (and its real/ and walnut/), as
//     option bytes + member data for the decoder of its method, plain and
//     garbled with a password, straddling a block boundary;
//   * each archive of CORPUS_DIR for the whole-run target;
//   * members and small archives made by the test suite's reference
//     encoders, in the shapes the tests use (deep trees, clears, runs).
// The option bytes are those described in targets.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cpm_items.h"
#include "encoders.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t LARGEST_MEMBER_SEED = 256 * 1024;  // the largest input the fuzzers take
constexpr std::size_t LARGEST_ARCHIVE_SEED = 32 * 1024;
// The family samples: room for an ArcFS data area behind its catalogue.
constexpr std::size_t LARGEST_FAMILY_SEED = 64 * 1024;

const char* decoder_target(std::uint8_t method, std::uint8_t& index) {
  switch (method) {
    case 1: case 2: index = 0; return "packed";
    case 3: index = 1; return "packed";
    case 4: index = 0; return "squeezed";
    case 5: index = 0; return "old_crunched";
    case 6: index = 1; return "old_crunched";
    case 8: index = 0; return "lzw";
    case 9: index = 1; return "lzw";
    default: return nullptr;
  }
}

// The password targets.h derives from option byte 1.
std::string password_for(std::uint8_t choice) {
  static constexpr char LETTERS[] = "OPENSESAMESECRETQUILL";
  const std::size_t length = 1 + choice % 8;
  const std::size_t from = (choice >> 3) % (sizeof LETTERS - 1 - 8);
  return std::string(LETTERS + from, length);
}

struct Writer {
  fs::path out;
  int count = 0;
  void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(out / target);
    std::ofstream f(out / target / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++count;
  }
  void member(const std::string& name, std::uint8_t method, Bytes data) {
    std::uint8_t index = 0;
    const char* target = decoder_target(method, index);
    if (!target) return;
    if (data.size() > LARGEST_MEMBER_SEED) data.resize(LARGEST_MEMBER_SEED);
    Bytes plain = {index, 0, 0, 0, 0};
    plain.insert(plain.end(), data.begin(), data.end());
    write(target, name, plain);
    // Garbled with the password of option 0x2B, 7 bytes after the member,
    // straddling the first block boundary 200 bytes into the member.
    const std::uint8_t password_choice = 0x2B;
    Bytes garbled = data;
    garble(garbled, password_for(password_choice));
    Bytes shaped = {index, password_choice, 3, 7, 200};
    shaped.insert(shaped.end(), garbled.begin(), garbled.end());
    shaped.insert(shaped.end(), {0x1A, 0x00, 0x1A, 0x02, 'N', 'E', 'X', 'T'});
    write(target, name + ".shaped", shaped);
    if (method == 4) {
      // The fast path whatever the member's size (option byte 3, bit 7).
      plain[3] = 0x80;
      write(target, name + ".fast", plain);
    }
  }
  // A member of a family codec: the 7 option bytes of targets.h, `index`
  // choosing the codec, `width` option byte 5 (the LZW width and the cut).
  void family_member(const std::string& target, const std::string& name, std::uint8_t index, std::uint8_t width,
                     Bytes data, std::uint8_t size_choice = 0) {
    if (data.size() > LARGEST_MEMBER_SEED) data.resize(LARGEST_MEMBER_SEED);
    Bytes plain = {index, 0, 0, 0, 0, width, size_choice};
    plain.insert(plain.end(), data.begin(), data.end());
    write(target, name, plain);
    const std::uint8_t password_choice = 0x2B;
    Bytes garbled = data;
    garble(garbled, password_for(password_choice));
    Bytes shaped = {index, password_choice, 3, 7, 200, width, size_choice};
    shaped.insert(shaped.end(), garbled.begin(), garbled.end());
    shaped.insert(shaped.end(), {0x1A, 0x00, 0x1A, 0x02, 'N', 'E', 'X', 'T'});
    write(target, name + ".shaped", shaped);
  }
  void archive(const std::string& name, Bytes bytes, std::uint8_t choice = 0) {
    if (bytes.size() > LARGEST_ARCHIVE_SEED) bytes.resize(LARGEST_ARCHIVE_SEED);
    bytes.insert(bytes.begin(), choice);
    write("whole_run", name, bytes);
    write("library", name, bytes);
  }
};

Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The members of an undamaged archive: (name, method, data).
struct Found {
  std::string name;
  std::uint8_t method;
  Bytes data;
};
std::vector<Found> members_of(const Bytes& a) {
  std::vector<Found> found;
  std::size_t at = 0;
  while (at + 2 <= a.size() && a[at] == 0x1A && a[at + 1] != 0) {
    const std::uint8_t method = a[at + 1];
    const std::size_t header = method == 1 ? 25 : 29;
    if (at + header > a.size()) break;
    const std::uint8_t* h = a.data() + at + 2;
    std::string name(reinterpret_cast<const char*>(h), 13);
    name.resize(name.find('\0') == std::string::npos ? 13 : name.find('\0'));
    const std::uint32_t size = h[13] | (h[14] << 8) | (h[15] << 16) | (static_cast<std::uint32_t>(h[16]) << 24);
    at += header;
    if (size > a.size() - at) break;
    found.push_back({name, method, Bytes(a.begin() + static_cast<std::ptrdiff_t>(at), a.begin() + static_cast<std::ptrdiff_t>(at + size))});
    at += size;
  }
  return found;
}

// A stored name as a plain file name: CP/M names may hold "/" and bytes
// with the top bit set.
std::string seed_name(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c & 0x7F);
    if (!std::isalnum(u) && u != '.' && u != '-') c = '_';
    else c = static_cast<char>(u);
  }
  return name;
}

std::uint32_t le32(const Bytes& a, std::size_t at) {
  return a[at] | (a[at + 1] << 8) | (a[at + 2] << 16) | (static_cast<std::uint32_t>(a[at + 3]) << 24);
}

// The family samples' members of the family codecs, as seeds of their
// targets: PAK's methods 10 and 11 and ARC 7's method 10 (ARC headers;
// subdirectories entered, information items passed over), Spark's method
// 127 (41-byte headers) and ArcFS's compressed and crunched members (the
// catalogue, with the width in the attributes).
void family_seeds(const fs::path& family, Writer& w) {
  for (const char* folder : {"pak", "acorn", "acorn/damaged"}) {
    if (!fs::is_directory(family / folder)) continue;
    for (const auto& entry : fs::directory_iterator(family / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string file = entry.path().filename().string();
      const Bytes a = read_all(entry.path());
      auto slice = [&](std::size_t at, std::uint32_t size) {
        at = std::min(at, a.size());
        return Bytes(a.begin() + static_cast<std::ptrdiff_t>(at),
                     a.begin() + static_cast<std::ptrdiff_t>(at + std::min<std::size_t>(size, a.size() - at)));
      };
      if (a.size() >= 96 && std::equal(a.begin(), a.begin() + 8, "Archive\0")) {
        const std::uint32_t catalogue = le32(a, 8);
        const std::uint32_t data_area = le32(a, 12);
        for (std::size_t at = 96; at + 36 <= std::min<std::size_t>(a.size(), 96 + std::size_t{catalogue}); at += 36) {
          const std::uint8_t info = a[at];
          if ((info != 0x88 && info != 0xFF) || (le32(a, at + 32) & 0x80000000u)) continue;
          const auto width = static_cast<std::uint8_t>(((a[at + 25] - 9) & 7) | 0x80);
          w.family_member("compress", file + "." + std::to_string(at), info == 0x88 ? 1 : 2, width,
                          slice(std::size_t{data_area} + (le32(a, at + 32) & 0x7FFFFFFFu), le32(a, at + 28)));
        }
        continue;
      }
      const bool spark = entry.path().extension() == ".spk";
      std::size_t at = 0;
      while (at + 29 <= a.size() && a[at] == 0x1A && (a[at + 1] & 0x7F) != 0) {
        const std::uint8_t type = a[at + 1];
        const std::size_t header = ((type & 0x7F) == 1 ? 25 : 29) + ((type & 0x80) ? 12 : 0);
        const std::uint32_t size = le32(a, at + 15);
        const std::size_t data = at + header;
        const std::string seed = file + "." + seed_name(std::string(reinterpret_cast<const char*>(&a[at + 2]), strnlen(reinterpret_cast<const char*>(&a[at + 2]), 13)));
        if (spark && type == 0x82 && data < a.size() && a[data] == 0x1A) {
          at = data;  // a directory: its members follow
          continue;
        }
        if (!spark && type == 30) {
          at = data;
          continue;
        }
        if (spark && type == 0xFF) w.family_member("compress", seed, 0, 0, slice(data, size));
        if (!spark && type == 10)
          w.family_member(file.rfind("arc7", 0) == 0 ? "trimmed" : "crushed", seed, 0, 0, slice(data, size));
        if (!spark && type == 11) w.family_member("distilled", seed, 0, 0, slice(data, size));
        at = data + size;
      }
    }
  }
}

Bytes sample_text(std::size_t n) {
  static const std::string words[] = {"the ", "archive ", "member ", "CRUNCH ", "squeeze ", "\r\n", "0000", "    ", "\x90\x90", "ARC "};
  Bytes b;
  std::uint32_t x = 12345;
  while (b.size() < n) {
    x = x * 1103515245 + 12345;
    const std::string& w = words[(x >> 16) % std::size(words)];
    b.insert(b.end(), w.begin(), w.end());
    if ((x >> 8) % 17 == 0) b.insert(b.end(), 40 + (x >> 24) % 300, static_cast<std::uint8_t>(x >> 3));
  }
  b.resize(n);
  return b;
}

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& c : b) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  Writer w{argv[2]};
  // Archives whose members are garbled, and their passwords.
  const std::map<std::string, std::string> passwords = {{"GARBLED.ARC", "OPENSESAME"}, {"license_cypted.arc", "SECRET"}};

  for (const fs::path& dir : {corpus, corpus / "real", corpus / "walnut"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string file = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if (ext != ".ARC" && ext != ".arc" && ext != ".ARK" && ext != ".ark") continue;
      const Bytes archive = read_all(entry.path());
      const auto pw = passwords.find(file);
      w.archive(file, archive, pw != passwords.end() ? 0x04 : 0x00);
      for (Found& m : members_of(archive)) {
        if (pw != passwords.end()) garble(m.data, pw->second);
        w.member(file + "." + seed_name(m.name), m.method, m.data);
      }
    }
  }

  family_seeds(corpus / "family", w);

  // The CP/M samples' crunched and CrLZH items, from their data on (the
  // trailing sum and padding after it stand for what follows).
  {
    std::ifstream tsv(corpus / "cpm" / "EXPECTED.tsv");
    for (std::string line; std::getline(tsv, line);) {
      const std::size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1), tab3 = line.find('\t', tab2 + 1);
      if (tab3 == std::string::npos) continue;
      const std::string item = line.substr(0, tab1), kind = line.substr(tab2 + 1, tab3 - tab2 - 1);
      if (kind != "crunch1" && kind != "crunch2" && kind != "crlzh1" && kind != "crlzh2") continue;
      const Bytes bytes = cpm_item_bytes((corpus / "cpm").string(), item);
      const quillex::MemberInfo m = cpm_item_record(bytes);
      if (bytes.empty() || m.data_offset >= bytes.size()) continue;
      const Bytes data(bytes.begin() + static_cast<std::ptrdiff_t>(m.data_offset), bytes.end());
      // As the readers ask for it (no size: bit 6 of option byte 5), and
      // with a size of 5 times its data (option byte 6), which keeps damaged
      // copies short.
      const std::string target = kind.starts_with("crlzh") ? "crlzh" : kind;
      const std::uint8_t index = kind == "crlzh2" ? 1 : 0;
      w.family_member(target, seed_name(item), index, 0x40, data);
      w.family_member(target, seed_name(item) + ".sized", index, 0, data, 40);
    }
  }

  // The family samples, whole, for the family reader; the ArcFS ones
  // without their signature (the ArcFS target puts it back).
  for (const fs::path& dir : {corpus / "family" / "pak", corpus / "family" / "acorn", corpus / "family" / "acorn" / "damaged"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".md" || entry.path().extension() == ".tsv") continue;
      Bytes archive = read_all(entry.path());
      if (archive.size() > LARGEST_FAMILY_SEED) archive.resize(LARGEST_FAMILY_SEED);
      const std::string file = entry.path().filename().string();
      Bytes seed = {0};
      seed.insert(seed.end(), archive.begin(), archive.end());
      w.write("family", file, seed);
      static constexpr char ARCFS_SIGNATURE[] = "Archive";   // and its zero
      if (archive.size() > sizeof ARCFS_SIGNATURE && std::memcmp(archive.data(), ARCFS_SIGNATURE, sizeof ARCFS_SIGNATURE) == 0) {
        Bytes body = {0};
        body.insert(body.end(), archive.begin() + sizeof ARCFS_SIGNATURE, archive.end());
        w.write("arcfs", file, body);
      }
    }
  }

  // Encoder-made members in the shapes the tests use.
  const Bytes text = sample_text(6000);
  const Bytes random = noise(3000, 7);
  Bytes escapes(600, 0x90);
  escapes.insert(escapes.end(), text.begin(), text.begin() + 500);
  RleOptions runs_of_escape;
  runs_of_escape.runs_of_escape = true;
  runs_of_escape.min_run = 2;
  const std::vector<std::pair<std::string, const Bytes*>> inputs = {{"text", &text}, {"random", &random}, {"escapes", &escapes}};
  for (const auto& [label, data] : inputs) {
    for (std::uint8_t method : {2, 3, 4, 5, 6, 8, 9})
      w.member("enc." + label + ".m" + std::to_string(method), method, make_member("X", method, *data).data);
    w.member("enc." + label + ".packed-escape-runs", 3, encode_packed(*data, runs_of_escape));
    SqueezeOptions comb;
    comb.shape = SqueezeShape::COMB;
    w.member("enc." + label + ".squeeze-comb", 4, encode_squeezed(*data, comb));
    SqueezeOptions all;
    all.all_symbols = true;
    w.member("enc." + label + ".squeeze-all", 4, encode_squeezed(*data, all));
    LzwEncodeOptions clears;
    clears.clear_every = 301;
    w.member("enc." + label + ".crunch-clears", 8, encode_crunched(*data, clears));
    w.member("enc." + label + ".squash-clears", 9, encode_squashed(*data, clears));
  }
  SqueezeOptions zero;
  zero.zero_nodes_when_empty = true;
  w.member("enc.empty.squeeze-zero", 4, encode_squeezed(Bytes{}, zero));
  const Bytes big = sample_text(40000);
  LzwEncodeOptions full;
  full.clear_when_full = false;
  w.member("enc.big.crunch-full", 8, encode_crunched(big, full));
  w.member("enc.big.squash-full", 9, encode_squashed(big, full));
  w.member("enc.big.oldcrunch", 6, make_member("X", 6, big).data);
  // Past the fast paths' thresholds: squeezed members of more than 16 KiB,
  // dictionary members whose history slides and whose strings fall out of it.
  const Bytes large = sample_text(400000);
  Bytes mixed = noise(30000, 11);
  mixed.insert(mixed.end(), text.begin(), text.end());
  for (std::uint8_t method : {3, 4, 5, 6, 8, 9}) {
    w.member("enc.large.text.m" + std::to_string(method), method, make_member("X", method, large).data);
    w.member("enc.large.mixed.m" + std::to_string(method), method, make_member("X", method, mixed).data);
  }

  // Small archives: every method, a duplicate name (the overwrite prompt),
  // a garbled one, a method 1 header, a comment trailer, no end marker.
  std::vector<ArcMember> members;
  for (std::uint8_t method : {1, 2, 3, 4, 5, 6, 8, 9})
    members.push_back(make_member("M" + std::to_string(method) + ".TXT", method, Bytes(text.begin(), text.begin() + 700 + method * 100)));
  members.push_back(make_member("M2.TXT", 3, Bytes(text.begin(), text.begin() + 50)));
  ArcMember unknown = make_member("M7.BIN", 2, random);
  unknown.method = 7;
  members.push_back(unknown);
  w.archive("enc.every-method", build_archive(members));
  Bytes no_end = build_archive(members, false);
  w.archive("enc.no-end-marker", no_end);
  std::vector<ArcMember> secret;
  for (std::uint8_t method : {3, 4, 8}) {
    ArcMember m = make_member("S" + std::to_string(method) + ".TXT", method, text);
    garble(m.data, "SECRET");
    secret.push_back(m);
  }
  w.archive("enc.garbled", build_archive(secret), 0x04);
  Bytes commented = build_archive({make_member("C.TXT", 3, text)});
  Bytes trailer(80, 0);
  const std::size_t text_at = commented.size() + 4;
  const char note[] = "a comment";
  std::copy(note, note + sizeof note - 1, trailer.begin() + 4);
  const std::uint32_t pointer = static_cast<std::uint32_t>(text_at + 32);
  const Bytes magic = {'Q', 'V', 0xAA, 0x55, static_cast<std::uint8_t>(pointer), static_cast<std::uint8_t>(pointer >> 8),
                       static_cast<std::uint8_t>(pointer >> 16), static_cast<std::uint8_t>(pointer >> 24)};
  std::copy(magic.begin(), magic.end(), trailer.begin() + 40);
  commented.insert(commented.end(), trailer.begin(), trailer.end());
  w.archive("enc.comment", commented);
  std::printf("%d seeds written to %s\n", w.count, argv[2]);
  return 0;
}

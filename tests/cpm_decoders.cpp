// The CP/M shelf's decoders and checks (Crunch v1 and v2, CrLZH v1 and v2,
// the squeezed files, LBR members' XMODEM CRC): every squeezed, crunched
// and CrLZH item of the CP/M samples expanded through expand_verified from
// the record a reader makes for it, each found by a small parse here (the
// readers are tested on their own); damaged items; the fast path against
// the reference path; Crunch v2's reserved codes; the bound on items of no
// recorded size.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/codecs.h"
#include "archive/format.h"
#include "cpm_items.h"
#include "decode/expand.h"
#include "decode/verified.h"
#include "output/crc16.h"
#include "output_block.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

const std::string CPM = std::string(QUILLEX_CORPUS) + "/cpm";

struct Row {
  std::string item;  // FILE or FILE::MEMBER
  std::string kind;  // squeeze, crunch1, crlzh1, lbr-member, ...
  std::string check;
  std::string length;  // "-" when not known
  std::string sha256;
};

std::vector<Row> expected_rows(const std::string& kind_prefix) {
  std::ifstream tsv(CPM + "/EXPECTED.tsv");
  std::vector<Row> rows;
  std::string line;
  std::getline(tsv, line);  // the heading
  while (std::getline(tsv, line)) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    if (f.size() == 6 && f[2].rfind(kind_prefix, 0) == 0) rows.push_back({f[0], f[2], f[3], f[4], f[5]});
  }
  return rows;
}

Bytes file_bytes(const std::string& name) { return bytes_of(read_file(CPM + "/" + name)); }
Bytes item_bytes(const std::string& item) { return cpm_item_bytes(CPM, item); }
MemberInfo item_record(const Bytes& b) { return cpm_item_record(b); }

struct Verified {
  VerifiedExpansion result;
  Bytes bytes;
};

// expand_verified over bytes in memory, into memory.
struct Verifier {
  std::unique_ptr<InputBuffer> in = std::make_unique<InputBuffer>();
  std::unique_ptr<WorkArea> work = std::make_unique<WorkArea>();
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(LARGEST_THRESHOLD + OUTPUT_SLACK);

  Verified run(const Bytes& file, const MemberInfo& m, SinkKind sink = SinkKind::memory) {
    return run(file, m, Sink{sink, -1, {}, nullptr, nullptr, nullptr});
  }
  Verified run(const Bytes& file, const MemberInfo& m, Sink sink) {
    Verified v;
    OutputBuffer out;
    attach_output_block(out, block.data(), LARGEST_THRESHOLD);
    out.sink = sink;
    if (sink.kind == SinkKind::memory) out.sink.captured = &v.bytes;
    input_attach_memory(*in, file.data(), file.size());
    v.result = expand_verified(*in, out, *work, m, nullptr);
    return v;
  }
};

// ---- Every squeezed, crunched and CrLZH item of the samples ----

TEST(CpmItems, EveryItemExpandsToItsBytesAndPassesItsSum) {
  Verifier verifier;
  unsigned seen = 0;
  for (const char* kind : {"squeeze", "crunch1", "crunch2", "crlzh1", "crlzh2"}) {
    for (const Row& row : expected_rows(kind)) {
      SCOPED_TRACE(row.item);
      ++seen;
      const Bytes item = item_bytes(row.item);
      const MemberInfo m = item_record(item);
      ASSERT_EQ(m.codec, row.kind == "squeeze"  ? METHOD_SQUEEZED
                         : row.kind == "crunch1" ? CODEC_CRUNCH1
                         : row.kind == "crunch2" ? CODEC_CRUNCH2
                         : row.kind == "crlzh1"  ? CODEC_CRLZH1
                                                 : CODEC_CRLZH2);
      const Verified v = verifier.run(item, m);
      EXPECT_EQ(v.result.status, DecodeStatus::done);
      EXPECT_TRUE(v.result.crc_matches) << std::hex << v.result.actual << " against " << v.result.expected;
      EXPECT_TRUE(v.result.check_recorded);
      EXPECT_STREQ(check_kind_name(v.result.check), "sum16");
      if (row.length != "-") {
        EXPECT_EQ(std::to_string(v.bytes.size()), row.length);
        EXPECT_EQ(sha256_hex(v.bytes), row.sha256);
      }
    }
  }
  EXPECT_EQ(seen, 16u + 11 + 93 + 11 + 26) << "rows of EXPECTED.tsv";
}

// The bytes after the end code, where the trailing sum lies, are what the
// decoder leaves: in.member_left counts them.
std::size_t trailing_sum_offset(Verifier& verifier, const Bytes& item, const MemberInfo& m) {
  const Verified v = verifier.run(item, m, SinkKind::null);
  EXPECT_EQ(v.result.status, DecodeStatus::done);
  return m.data_offset + m.compressed_size - verifier.in->member_left - 2;
}

// One item of each coder, standing alone or cut out of its LBR.
const char* const ONE_OF_EACH[] = {
    "CPMINFO_CHAIN.DQC",                          // squeezed
    "BEEHIVE_ZCAT_ZEXPTCH2.DZC",                  // Crunch v1
    "KAYPRO_VT100KAY.LBR::VT100KAY.ZZZ",          // Crunch v2, its table full and reused
    "ZSYS_ZNODE-12_A_CPM-UUCP.IYF",               // CrLZH v1
    "ZSYS_ZNODE-12_S_SCAN25.LBR::SCAN25.CYG",     // CrLZH v2
};

TEST(CpmItems, DamagedItemsFailTheirCheckOrEndEarly) {
  Verifier verifier;
  for (const char* name : ONE_OF_EACH) {
    SCOPED_TRACE(name);
    const Bytes item = item_bytes(name);
    const MemberInfo m = item_record(item);
    const bool trailing = m.check_kind == CheckKind::sum16_trailing;
    const std::size_t sum_at = trailing ? trailing_sum_offset(verifier, item, m) : 2;
    const std::size_t data_end = trailing ? sum_at : item.size();
    struct Damage {
      const char* what;
      Bytes bytes;
      MemberInfo record;
      DecodeStatus status;  // for a trailing sum; a squeezed item ends at the data's end, done
    };
    std::vector<Damage> cases;
    Bytes bad_sum = item;
    bad_sum[sum_at] ^= 0x01;
    cases.push_back({"a sum one off", bad_sum, item_record(bad_sum), DecodeStatus::done});
    Bytes bad_code = item;
    bad_code[m.data_offset + (data_end - m.data_offset) / 2] ^= 0x5A;
    cases.push_back({"a code changed", bad_code, m, DecodeStatus::done});
    MemberInfo half = m;
    half.compressed_size = static_cast<std::uint32_t>((data_end - m.data_offset) / 2);
    cases.push_back({"cut in the middle", item, half, DecodeStatus::cut_short});
    if (trailing) {
      MemberInfo no_sum = m;
      no_sum.compressed_size = static_cast<std::uint32_t>(sum_at - m.data_offset + 1);
      cases.push_back({"cut inside the sum", item, no_sum, DecodeStatus::cut_short});
    }
    for (const Damage& d : cases) {
      SCOPED_TRACE(d.what);
      const Verified v = verifier.run(d.bytes, d.record);
      EXPECT_FALSE(v.result.crc_matches);
      if (trailing && d.status == DecodeStatus::cut_short) {
        EXPECT_EQ(v.result.status, DecodeStatus::cut_short);
      }
    }
  }
}

// Crunch v1's and v2's fast paths (strings through the run-length stage
// whole; Crunch v2's copied from the history) against their reference paths
// (table walks), at the largest and the smallest output block: the same
// bytes, status, sum and input left.
TEST(CpmItems, CrunchedFastPathsMatchReference) {
  Verifier verifier;
  const std::vector<Row> rows = expected_rows("crunch");
  ASSERT_EQ(rows.size(), 11u + 93);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const Bytes item = item_bytes(row.item);
    const MemberInfo m = item_record(item);
    for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
      struct Run {
        DecodeStatus status;
        Bytes bytes;
        std::uint16_t sum;
        std::uint32_t left;
      };
      Run runs[2];
      for (int r = 0; r < 2; ++r) {
        OutputBuffer out;
        attach_output_block(out, verifier.block.data(), threshold);
        out.sink.kind = SinkKind::memory;
        out.sink.captured = &runs[r].bytes;
        input_attach_memory(*verifier.in, item.data(), item.size());
        ExpandOptions options;
        options.path = r == 0 ? DecodePath::fast : DecodePath::reference;
        runs[r].status = expand_catalogued(*verifier.in, out, *verifier.work, m, nullptr, options);
        runs[r].sum = out.member_crc;
        runs[r].left = verifier.in->member_left;
      }
      EXPECT_EQ(runs[0].status, DecodeStatus::done);
      EXPECT_EQ(runs[0].status, runs[1].status);
      EXPECT_EQ(runs[0].bytes, runs[1].bytes);
      EXPECT_EQ(runs[0].sum, runs[1].sum);
      EXPECT_EQ(runs[0].left, runs[1].left);
    }
  }
}

// Crunch v2's codes, most significant bit first in one stream, each at the
// width the next entry gives it (9 bits until entry 0x1FF is next: one
// entry early); then the sum of `expanded` on the next byte boundary.
Bytes crunch2_codes(const std::vector<unsigned>& codes, const Bytes& expanded) {
  Bytes out;
  std::uint32_t bits = 0;
  unsigned held = 0, next = 0x104, width = 9;
  bool first = true;
  for (unsigned c : codes) {
    if (next + 1 >= 1u << width && width < 12) ++width;
    bits = bits << width | c;
    held += width;
    for (; held >= 8; held -= 8) out.push_back(static_cast<std::uint8_t>(bits >> (held - 8)));
    if (c == 0x101) {
      next = 0x104;
      width = 9;
      first = true;
    } else if (c < 0x100 || c >= 0x104) {
      if (!first) ++next;
      first = false;
    }
  }
  if (held > 0) out.push_back(static_cast<std::uint8_t>(bits << (8 - held)));
  const std::uint16_t sum = sum16_update(0, expanded);
  return out + Bytes{static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8)};
}

// The reserved codes, the early width change and the endings, by both
// paths: the bytes, the status and (ending well) the sum after the end code.
TEST(CpmItems, Crunch2ReservedCodesAndEndings) {
  const unsigned END = 0x100, RESET = 0x101;
  std::vector<unsigned> widening(252, 'a');
  widening.push_back('Z');  // the first code of 10 bits
  widening.push_back(END);
  struct Case {
    const char* what;
    std::vector<unsigned> codes;
    std::string expanded;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"fillers skipped", {'A', 0x102, 'B', 0x103, 0x104, END}, "ABAB", DecodeStatus::done},
      {"a reset starts the entries over", {'A', 'B', RESET, 'C', 'D', 0x104, END}, "ABCDCD", DecodeStatus::done},
      {"resets and fillers before the first code", {RESET, 0x102, 'A', 0x104, END}, "AAA", DecodeStatus::done},
      {"the width grows one entry early", widening, std::string(252, 'a') + "Z", DecodeStatus::done},
      {"only the end code", {END}, "", DecodeStatus::done},
      {"a first code past the bytes", {0x104, END}, "", DecodeStatus::bad_data},
      {"a code past the next entry", {'A', 'B', 0x106, END}, "AB", DecodeStatus::bad_data},
      {"no end code", {'A', 'B'}, "AB", DecodeStatus::cut_short},
  };
  Verifier verifier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes expanded = bytes_of(c.expanded);
    Bytes item = crunch2_codes(c.codes, expanded);
    if (c.status == DecodeStatus::cut_short) {
      item.pop_back();  // no sum
      item.pop_back();
    }
    MemberInfo m;
    m.codec = CODEC_CRUNCH2;
    m.check_kind = CheckKind::sum16_trailing;
    m.size_known = false;
    m.compressed_size = static_cast<std::uint32_t>(item.size());
    const Verified v = verifier.run(item, m);
    EXPECT_EQ(v.result.status, c.status);
    EXPECT_EQ(v.bytes, expanded);
    EXPECT_EQ(v.result.crc_matches, c.status == DecodeStatus::done);
    OutputBuffer out;
    attach_output_block(out, verifier.block.data(), SMALLEST_THRESHOLD);
    Bytes walked;
    out.sink.kind = SinkKind::memory;
    out.sink.captured = &walked;
    input_attach_memory(*verifier.in, item.data(), item.size());
    ExpandOptions reference;
    reference.path = DecodePath::reference;
    EXPECT_EQ(expand_catalogued(*verifier.in, out, *verifier.work, m, nullptr, reference), c.status);
    EXPECT_EQ(walked, expanded);
  }
}

// A squeezed file's run-length stage can repeat a byte 254 times for every
// four bits: with no size recorded, the output stops at the bound.
TEST(CpmItems, OutputOfNoRecordedSizeIsBounded) {
  // Three nodes: 'A' is 00, 0x90 is 010, 0xFF is 1 (bits from bit 0 up);
  // then 'A' and endless pairs of 0x90 0xFF, each 254 more 'A's.
  const Bytes head = {0x76, 0xFF, 0x00, 0x00, 'B', 'O', 'M', 'B', 0x00, 0x03, 0x00,
                      0x01, 0x00, 0x00, 0xFF, 0xBE, 0xFF, 0x02, 0x00, 0x6F, 0xFF, 0xFF, 0xFE, 0xA8};
  const Bytes item = head + Bytes(UNSIZED_OUTPUT_LIMIT / 254 / 2 + 1024, 0xAA);
  MemberInfo m = item_record(item);
  ASSERT_EQ(m.data_offset, 9u);
  std::uint64_t delivered = 0;
  Sink counting{SinkKind::callback, -1, {}, nullptr,
                [](void* user, const void*, std::size_t n) {
                  *static_cast<std::uint64_t*>(user) += n;
                  return 0;
                },
                &delivered};
  Verifier verifier;
  const Verified v = verifier.run(item, m, counting);
  EXPECT_EQ(v.result.status, DecodeStatus::too_long);
  EXPECT_FALSE(v.result.crc_matches);
  EXPECT_EQ(delivered, UNSIZED_OUTPUT_LIMIT);
  // With a size recorded, the same bytes are no bomb (a squeezed ARC member).
  m.size_known = true;
  EXPECT_EQ(verifier.run(item, m, SinkKind::null).result.status, DecodeStatus::done);
}

// Given a size, the CP/M coders stop at it as every family codec does: the
// member is cut there, and the bytes up to it are what its check judges
// (the trailing sum lies past the cut, so the check cannot pass).
TEST(CpmItems, ARecordedSizeBoundsTheCoders) {
  Verifier verifier;
  for (const char* name : ONE_OF_EACH) {
    const Bytes item = item_bytes(name);
    MemberInfo m = item_record(item);
    if (m.codec == METHOD_SQUEEZED) continue;
    SCOPED_TRACE(name);
    m.size_known = true;
    m.original_size = 100;
    const Verified v = verifier.run(item, m);
    EXPECT_EQ(v.result.status, DecodeStatus::done);
    EXPECT_TRUE(v.result.cut);
    EXPECT_FALSE(v.result.crc_matches);
    EXPECT_EQ(v.bytes.size(), 100u);
  }
}

// ---- The checks ----

TEST(CpmChecks, XmodemCrcAndSumAgreeWithTheirDefinitions) {
  const Bytes nine = bytes_of("123456789");
  EXPECT_EQ(crc16_xmodem_update(0, nine), 0x31C3);
  EXPECT_EQ(crc16_xmodem_update_table(0, nine), 0x31C3);
  const Bytes data = random_bytes(300000, 31);
  // The bit-at-a-time definition over every length up to 40 and a long run,
  // from a nonzero start.
  auto by_bits = [](std::uint16_t crc, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      crc = static_cast<std::uint16_t>(crc ^ b << 8);
      for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc << 1 ^ (crc & 0x8000 ? 0x1021 : 0));
    }
    return crc;
  };
  for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 33, 40, 300000}) {
    const std::span<const std::uint8_t> part(data.data(), n);
    EXPECT_EQ(crc16_xmodem_update(0xB70E, part), by_bits(0xB70E, part)) << n;
    EXPECT_EQ(crc16_xmodem_update_table(0xB70E, part), by_bits(0xB70E, part)) << n;
    unsigned sum = 7;
    for (std::uint8_t b : part) sum += b;
    EXPECT_EQ(sum16_update(7, part), static_cast<std::uint16_t>(sum)) << n;
  }
}

// LBR members: the XMODEM CRC over all their sectors, the member itself
// their bytes less the pad count; a CRC of 0 is none ("not checked"); a
// member cut off by the end of the file fails.
TEST(CpmChecks, LbrMembersAreCheckedOverTheirStoredSectors) {
  Verifier verifier;
  unsigned checked = 0, unchecked = 0, failed = 0;
  for (const Row& row : expected_rows("lbr-member")) {
    const std::size_t cut = row.item.find("::");
    if (row.item.find("::", cut + 2) != std::string::npos) continue;  // inside an ARC: the readers' tests
    SCOPED_TRACE(row.item);
    const Bytes lbr = file_bytes(row.item.substr(0, cut));
    const CpmLbrEntry e = cpm_lbr_entry(lbr, row.item.substr(cut + 2));
    ASSERT_TRUE(e.found);
    MemberInfo m;
    m.codec = METHOD_STORED;
    m.check_kind = CheckKind::crc16_xmodem;
    m.data_offset = e.offset;
    m.compressed_size = static_cast<std::uint32_t>(e.sectors);
    m.original_size = static_cast<std::uint32_t>(e.sectors - (e.sectors ? e.pad : 0));
    m.has_crc = e.crc != 0;
    m.crc = e.crc;
    const Verified v = verifier.run(lbr, m);
    EXPECT_EQ(v.result.check_recorded, row.check != "crc none");
    EXPECT_EQ(v.result.crc_matches, row.check != "crc FAILS truncated");
    EXPECT_STREQ(check_kind_name(v.result.check), "crc");
    EXPECT_EQ(std::to_string(v.bytes.size()), row.length);
    EXPECT_EQ(sha256_hex(v.bytes), row.sha256);
    (row.check == "crc ok" ? checked : row.check == "crc none" ? unchecked : failed) += 1;
  }
  EXPECT_TRUE(checked > 0 && unchecked > 0 && failed > 0);
}

}  // namespace

// Reference encoders for every member format the extractor reads.
//
// They exist only for tests: each one is written independently of the
// decoders in src/, from the format rules alone, so that a round trip
// (encode here, decode there) checks two separate readings of the same
// format against each other. Speed is not a goal; clarity and exactness
// of the produced streams are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Checksum

// CRC-16 with the reflected polynomial 0xA001, initial value 0, no final
// XOR, computed one bit at a time (deliberately not table driven).
std::uint16_t ref_crc16(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------
// Run-length stage (packed members, and the first stage of methods 4, 6, 8)

// How runs are written. Under the run-length decoding rules every setting
// yields a stream that expands to the same bytes; encoders in the field
// make different choices here, and tests want each shape.
struct RleOptions {
    // A run longer than 255: true continues it with further 0x90 n pairs
    // (each adds n - 1 more copies of the same byte); false starts a fresh
    // run, with the byte written literally again, after every 255.
    bool chain_long_runs = true;
    // A run of 0x90 itself: true writes 0x90 0x00 and then 0x90 n like any
    // other run, which relies on the literal 0x90 becoming the byte that a
    // following count repeats; false writes every 0x90 as its own 0x90 0x00
    // pair. Off by default: some extractors in the field repeat the byte
    // before the literal 0x90 instead, so only streams without the
    // construct decode the same everywhere. Tests of that rule turn it on.
    bool runs_of_escape = false;
    // Shortest run written as b 0x90 n (2 to 255); shorter runs, and the
    // rest of a run shorter than this, are written literally.
    std::size_t min_run = 3;
};

// Runs of min_run (default 3) to 255 equal bytes become  b 0x90 n ; a
// literal 0x90 becomes 0x90 0x00; shorter runs stay literal. Every run
// starts with its byte written out literally, so the output never relies on
// the "previous byte" the decoder assumes before the first byte of a
// member, and no count of 1 (which stands for nothing) is ever written.
std::vector<std::uint8_t> rle_encode(std::span<const std::uint8_t> data, const RleOptions& options = {});

// Method 3: exactly rle_encode.
std::vector<std::uint8_t> encode_packed(std::span<const std::uint8_t> data, const RleOptions& options = {});

// ---------------------------------------------------------------------------
// Squeezed (method 4): Huffman over the run-length coded bytes

inline constexpr int SQUEEZE_END_SYMBOL = 256;
inline constexpr int SQUEEZE_SYMBOLS = 257;
inline constexpr int REF_SQUEEZE_MAX_NODES = 256;

enum class SqueezeShape {
    HUFFMAN,  // ordinary Huffman code from the symbol frequencies
    COMB,     // maximally deep tree: lengths 1, 2, ..., n-1, n-1 (long codes)
};

struct SqueezeOptions {
    SqueezeShape shape = SqueezeShape::HUFFMAN;
    // Give every byte value a leaf, used or not (257 leaves, 256 nodes).
    bool all_symbols = false;
    // Empty input: write a node count of 0 and nothing else, instead of the
    // one-node tree (end, end) followed by one stream byte.
    bool zero_nodes_when_empty = false;
    RleOptions rle{};
};

std::vector<std::uint8_t> encode_squeezed(std::span<const std::uint8_t> data, const SqueezeOptions& options = {});

// Squeezes with caller-chosen code lengths (index = symbol 0..256, 0 = no
// leaf). The lengths must describe a complete prefix code (Kraft sum 1)
// that covers every symbol occurring in rle_encode(data) and the end
// symbol; a single leaf of length 1 is also accepted (its sibling becomes
// an end leaf). Throws std::invalid_argument otherwise. Codes are assigned
// canonically (shorter first, then by symbol).
std::vector<std::uint8_t> encode_squeezed_with_lengths(std::span<const std::uint8_t> data, std::span<const std::uint16_t> code_lengths,
                                                      const RleOptions& rle = {});

// Symbol frequencies encode_squeezed builds its code from: the run-length
// coded bytes plus one end symbol. Handy for deriving custom lengths.
std::array<std::uint64_t, SQUEEZE_SYMBOLS> squeeze_frequencies(std::span<const std::uint8_t> data, const RleOptions& rle = {});

// ---------------------------------------------------------------------------
// Old crunched (methods 5 and 6): fixed 12-bit codes, hashed string table

// run_length false: method 5, codes over the raw bytes; true: method 6,
// codes over rle_encode(data, rle). The table of 3840 added strings is
// filled in exactly the decoder's order, so each new string gets the slot
// the decoder will give it; once full, coding goes on with it unchanged.
// An odd number of codes leaves the last code's low 4 bits in the high
// half of a final byte whose low half is 0.
std::vector<std::uint8_t> encode_old_crunched(std::span<const std::uint8_t> data, bool run_length, const RleOptions& rle = {});

// ---------------------------------------------------------------------------
// Dynamic LZW (methods 8 and 9)

struct LzwEncodeOptions {
    // When the string table has just become full, emit a clear code and
    // start over. When false the encoder keeps going with the full table at
    // the widest code width and adds nothing more.
    bool clear_when_full = true;
    // Emit a clear code after this many codes since the start or the last
    // clear (0 = never). Lets tests put clears in the middle of a block.
    std::size_t clear_every = 0;
    // Emit a clear code at each of these positions of the code stream: the
    // 0-based index the clear itself gets, counting every code written
    // before it, clears included. Ascending; 0 and positions at or past the
    // end of the stream are ignored. Reproduces another encoder's clears.
    std::vector<std::size_t> clear_at{};
    // Run-length stage used by method 8 (ignored by method 9).
    RleOptions rle{};
};

inline constexpr std::uint16_t LZW_CLEAR_CODE = 256;

// Method 8: the max-bits byte (12), then 9..12-bit LZW over rle_encode(data).
std::vector<std::uint8_t> encode_crunched(std::span<const std::uint8_t> data, const LzwEncodeOptions& options = {});

// Method 9: 9..13-bit LZW over the raw data, no leading byte.
std::vector<std::uint8_t> encode_squashed(std::span<const std::uint8_t> data, const LzwEncodeOptions& options = {});

// The bare code stream (no max-bits byte, no run-length stage) with the
// given largest width, 9 to 16 (12 and 13 for methods 8 and 9; the family's
// compressed members up to 16).
std::vector<std::uint8_t> encode_dynamic_lzw(std::span<const std::uint8_t> data, int max_bits, const LzwEncodeOptions& options = {});

// ---------------------------------------------------------------------------
// Archives

inline constexpr std::uint8_t ARC_MARKER_BYTE = 0x1A;
// Default time stamp: 1 January 1990, 12:00:00.
inline constexpr std::uint16_t DEFAULT_DOS_DATE = ((1990 - 1980) << 9) | (1 << 5) | 1;
inline constexpr std::uint16_t DEFAULT_DOS_TIME = 12 << 11;

struct ArcMember {
    std::string name;            // at most 12 characters are meaningful; 13 are written
    std::uint8_t method = 2;
    std::vector<std::uint8_t> data;                  // compressed (and possibly garbled) member data
    std::uint16_t crc = 0;       // CRC-16 of the expanded bytes
    std::uint32_t expanded_size = 0;
    std::uint16_t date = DEFAULT_DOS_DATE;
    std::uint16_t time = DEFAULT_DOS_TIME;
};

// Header bytes of one member: 29 bytes, or 25 for method 1 (no expanded
// size). The compressed size is data.size(). A name longer than 13 bytes
// is cut; one of exactly 13 is written without a terminating zero.
std::vector<std::uint8_t> build_member_header(const ArcMember& member);

// Headers and data of all members in order, then (optionally) 0x1A 0x00.
std::vector<std::uint8_t> build_archive(const std::vector<ArcMember>& members, bool end_marker = true);

// Compresses original with the encoder of the given method (1 and 2 store,
// 3 packed, 4 squeezed, 5/6 old crunched, 8 crunched, 9 squashed) and fills
// in CRC and sizes. Throws std::invalid_argument for other methods.
ArcMember make_member(const std::string& name, std::uint8_t method, std::span<const std::uint8_t> original,
                      std::uint16_t date = DEFAULT_DOS_DATE, std::uint16_t time = DEFAULT_DOS_TIME);

// XORs data[j] with password_upper[j % L]; the cycle starts at the first
// byte of a member's data. Applying it twice restores the data. An empty
// password leaves the data unchanged.
void garble(std::vector<std::uint8_t>& data, const std::string& password_upper);

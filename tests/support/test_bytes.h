// Byte strings for the tests: making them from text or a seed, joining
// them, reading and writing whole files, and the SHA-256 of a member's
// expanded bytes. Needs nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

// n bytes from std::mt19937(seed), each the generator's value modulo
// `alphabet` (2 to 256): the same bytes on every machine.
Bytes random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256);

Bytes operator+(Bytes a, std::span<const std::uint8_t> b);

// The whole file, bytes as they are; throws std::runtime_error if it cannot
// be read.
std::string read_file(const std::string& path);
// Writes `content` to `path`, making the parent directories; throws on failure.
void write_file(const std::string& path, const std::string& content);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

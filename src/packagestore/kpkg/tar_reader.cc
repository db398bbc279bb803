/*
 * Walks a tar stream forward in 512-byte blocks and pairs each header with the content after it.
 * Next() first discards what Read() left of the current entry, then loops over headers, holding
 * back long names and extended records until the header they describe arrives. remaining_ and
 * padding_ carry the position between the two calls, so they must match what was really taken from
 * the source. Numbers, checksums and pax records are decoded by free functions that touch no
 * reader state.
 */
#include "packagestore/kpkg/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kelmoria::packagestore {
namespace {

constexpr size_t kBlock = TarReader::kBlockSize;

core::Error ErrTruncated() { return core::Error("tar: unexpected end of archive"); }

// A NUL-terminated field.
std::string_view Field(const char* block, size_t off, size_t len) {
  std::string_view f(block + off, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// An octal field padded with blanks or NULs, or a base-256 field (high
// bit of the first byte set) as writers use for sizes past 8 GiB.
bool ParseNumber(const char* block, size_t off, size_t len, int64_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return false;  // negative
    uint64_t v = p[0] & 0x3f;
    // Each step makes room for one more byte, so the top eight bits must still be clear before the
    // shift or they would be lost. In a 12-byte field, 0x80, six zeros, then 02 00 00 00 00 gives
    // 2 << 32, which is 8 GiB.
    for (size_t i = 1; i < len; ++i) {
      if (v > (UINT64_MAX >> 8)) return false;
      v = (v << 8) | p[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  std::string_view f(block + off, len);
  // The explicit length 2 keeps the NUL in the set; a plain literal would stop at it. A field of
  // nothing but padding counts as zero.
  size_t b = f.find_first_not_of(std::string_view(" \0", 2));
  if (b == std::string_view::npos) {
    *out = 0;
    return true;
  }
  size_t e = f.find_last_not_of(std::string_view(" \0", 2));
  f = f.substr(b, e - b + 1);
  int64_t v = 0;
  // Padding is gone from both ends by now, so a blank or NUL between digits is an error. "0000644"
  // ends as 6*64 + 4*8 + 4 = 420. The limit is tested before the shift so that v cannot overflow.
  for (char c : f) {
    if (c < '0' || c > '7') return false;
    if (v > (INT64_MAX >> 3)) return false;
    v = (v << 3) | (c - '0');
  }
  *out = v;
  return true;
}

// The sum is taken with the eight checksum bytes read as blanks. Both sums are kept because some
// writers add bytes as signed char; each byte from 0x80 up makes the two differ by 256. A zero
// block sums to 256 against a stored 0 and fails, so Next() must test for the end of the archive
// first.
bool ChecksumMatches(const char* block) {
  int64_t stored = 0;
  if (!ParseNumber(block, 148, 8, &stored)) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(block[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// Types whose header is the whole entry: links, devices, folders, fifos.
bool HeaderOnly(char type) {
  return type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
}

// "<length> <key>=<value>\n" records, the length counting the whole record;
// `*budget` records at most.
core::Error ParsePaxRecords(std::string_view data, std::map<std::string, std::string>* out,
                            bool erase_empty, int64_t* budget) {
  const core::Error bad("tar: invalid pax record");
  while (!data.empty()) {
    if (*budget <= 0) {
      return core::Errorf("tar: more than {} pax records in the archive",
                          TarReader::kMaxPaxRecords);
    }
    --*budget;
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return bad;
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return bad;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // For "12 path=a/b\n", sp is 2 and len is 12, so rec is the 8 characters "path=a/b". Requiring
    // len > sp + 1 keeps len - sp - 2 from wrapping below zero, and the newline test stays within
    // data because len was compared with its size first.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return bad;
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return bad;
    std::string key(rec.substr(0, eq));
    std::string value(rec.substr(eq + 1));
    // A NUL in a name would cut it short at the system call, after the
    // caller has judged the longer text.
    if ((key == "path" || key == "linkpath") && value.find('\0') != std::string::npos) return bad;
    // In an extended header an empty value cancels the same key from an earlier record; for a
    // global header it is stored as it stands.
    if (erase_empty && value.empty()) {
      out->erase(key);
    } else {
      (*out)[std::move(key)] = std::move(value);
    }
    data.remove_prefix(len);
  }
  return core::Error();
}

}  // namespace

core::Error TarReader::ReadFull(char* buf, size_t n, bool* at_end) {
  size_t got = 0;
  // A source may return fewer bytes than asked, so the loop runs until n are in. Zero bytes means
  // the source has ended, which is an error unless nothing was read and at_end was passed.
  while (got < n) {
    auto r = source_->Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) {
      if (got == 0 && at_end != nullptr) {
        *at_end = true;
        return core::Error();
      }
      return ErrTruncated();
    }
    got += *r;
  }
  return core::Error();
}

core::Error TarReader::Skip(int64_t n) {
  std::array<char, 16 * 1024> scratch;
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<int64_t>(n, scratch.size()));
    if (core::Error err = ReadFull(scratch.data(), step, nullptr)) return err;
    n -= static_cast<int64_t>(step);
  }
  return core::Error();
}

core::Result<std::string> TarReader::ReadSpecial(int64_t size, char type) {
  if (++special_headers_ > kMaxSpecialHeaders) {
    return core::Unexpected(core::Errorf(
        "tar: more than {} pax and long name headers in the archive", kMaxSpecialHeaders));
  }
  // The per-header cap comes before the sum and the allocation: it bounds both what is added to
  // special_bytes_ and the string made from a size the archive declares.
  if (size > kMaxSpecialHeaderSize) {
    return core::Unexpected(core::Errorf("tar: {} header of {} bytes exceeds {} bytes",
                                         type == 'L' || type == 'K' ? "long name" : "pax", size,
                                         kMaxSpecialHeaderSize));
  }
  special_bytes_ += size;
  if (special_bytes_ > kMaxSpecialHeaderBytes) {
    return core::Unexpected(core::Errorf(
        "tar: pax and long name headers exceed {} bytes in the archive", kMaxSpecialHeaderBytes));
  }
  std::string data(static_cast<size_t>(size), '\0');
  if (core::Error err = ReadFull(data.data(), data.size(), nullptr)) return core::Unexpected(err);
  // The outer remainder turns a full block of padding into none: 700 bytes need 324 more, 1024
  // need 0.
  int64_t pad = (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % kBlock;
  if (core::Error err = Skip(pad)) return core::Unexpected(err);
  return data;
}

core::Error TarReader::ParseRecords(std::string_view data, std::map<std::string, std::string>* out,
                                    bool erase_empty) {
  // The total is turned into an allowance and back, also after an error, so the cap spans all
  // headers rather than restarting with each.
  int64_t budget = kMaxPaxRecords - pax_records_;
  core::Error err = ParsePaxRecords(data, out, erase_empty, &budget);
  pax_records_ = kMaxPaxRecords - budget;
  return err;
}

core::Result<std::optional<TarEntry>> TarReader::Next() {
  if (ended_) return std::optional<TarEntry>();
  // The source must stand on a block boundary before a header is read; skipping too little would
  // parse content as a header.
  if (core::Error err = Skip(remaining_ + padding_)) return core::Unexpected(err);
  remaining_ = padding_ = 0;

  std::map<std::string, std::string> extended;
  std::optional<std::string> long_name, long_link;
  bool pending = false;  // an extended header or long name awaits its entry
  std::array<char, kBlock> block;
  while (true) {
    bool at_end = false;
    if (core::Error err = ReadFull(block.data(), kBlock, &at_end)) return core::Unexpected(err);
    if (at_end) {
      if (pending) return core::Unexpected(ErrTruncated());
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
      // End of archive: a second zero block, or the stream ending here.
      if (core::Error err = ReadFull(block.data(), kBlock, &at_end)) return core::Unexpected(err);
      if (!at_end && !std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) {
        return core::Unexpected(core::Error("tar: invalid header after a zero block"));
      }
      if (pending) return core::Unexpected(ErrTruncated());
      ended_ = true;
      return std::optional<TarEntry>();
    }
    if (!ChecksumMatches(block.data()))
      return core::Unexpected(core::Error("tar: invalid header checksum"));

    TarEntry e;
    e.type = block[156];
    int64_t header_size = 0, mode = 0;
    if (!ParseNumber(block.data(), 124, 12, &header_size)) {
      return core::Unexpected(core::Error("tar: invalid size field"));
    }
    if (!ParseNumber(block.data(), 100, 8, &mode)) {
      return core::Unexpected(core::Error("tar: invalid mode field"));
    }
    e.size = header_size;
    e.mode = static_cast<uint32_t>(mode & 07777);

    if (e.type == 'x' || e.type == 'g') {
      auto data = ReadSpecial(header_size, e.type);
      if (!data) return core::Unexpected(data.error());
      if (e.type == 'x') {
        if (core::Error err = ParseRecords(*data, &extended, true)) return core::Unexpected(err);
        pending = true;
        continue;
      }
      // Content and padding are already consumed, so remaining_ stays 0 and Read() on a global
      // entry returns 0 at once.
      if (core::Error err = ParseRecords(*data, &e.records, false)) return core::Unexpected(err);
      e.name = std::string(Field(block.data(), 0, 100));
      return std::optional<TarEntry>(std::move(e));
    }
    if (e.type == 'L' || e.type == 'K') {
      auto data = ReadSpecial(header_size, e.type);
      if (!data) return core::Unexpected(data.error());
      // Without a NUL, find() gives npos and substr() keeps the whole text.
      std::string text = data->substr(0, data->find('\0'));
      (e.type == 'L' ? long_name : long_link) = std::move(text);
      pending = true;
      continue;
    }

    std::string_view magic(block.data() + 257, 6);
    std::string_view prefix = Field(block.data(), 345, 155);
    e.name = std::string(Field(block.data(), 0, 100));
    // Only the POSIX form has a name prefix; GNU keeps times there.
    if (magic == std::string_view("ustar\0", 6) && !prefix.empty()) {
      e.name = std::string(prefix) + "/" + e.name;
    }
    e.linkname = std::string(Field(block.data(), 157, 100));
    // Later assignments win: header field, then GNU long name, then pax record.
    if (long_name) e.name = *long_name;
    if (long_link) e.linkname = *long_link;
    if (auto it = extended.find("path"); it != extended.end()) e.name = it->second;
    if (auto it = extended.find("linkpath"); it != extended.end()) e.linkname = it->second;
    // Eighteen digits always fit in int64_t, so std::stoll cannot go out of range here.
    if (auto it = extended.find("size"); it != extended.end()) {
      const std::string& v = it->second;
      if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
        return core::Unexpected(core::Error("tar: invalid pax size record"));
      }
      e.size = std::stoll(v);
    }
    e.records = std::move(extended);
    // This needs the final name, and must come before HeaderOnly() so that an old-style folder is
    // given no content.
    if (e.type == '\0') e.type = !e.name.empty() && e.name.back() == '/' ? '5' : '0';

    const int64_t data_size = HeaderOnly(e.type) ? 0 : e.size;
    remaining_ = data_size;
    padding_ = (static_cast<int64_t>(kBlock) - data_size % static_cast<int64_t>(kBlock)) % kBlock;
    return std::optional<TarEntry>(std::move(e));
  }
}

core::Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (remaining_ == 0 || n == 0) return 0;
  // Clamping to remaining_ keeps the read out of the padding and the next header.
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  auto r = source_->Read(buf, want);
  if (!r) return r;
  if (*r == 0) return core::Unexpected(ErrTruncated());
  remaining_ -= static_cast<int64_t>(*r);
  return r;
}

}  // namespace kelmoria::packagestore

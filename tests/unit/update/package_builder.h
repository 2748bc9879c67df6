// Release packages for tests, built byte by byte so that a test can write what
// no well-behaved archiver would: links, devices, sizes that lie, names that
// climb out, streams that go on past the archive's end.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <archive.h>
#include <archive_entry.h>

namespace dv::testing {

// A tar stream in ustar form.
class TarBuilder {
 public:
  // `type`: '0' file, '5' folder, '1' hard link, '2' symbolic link, '3'
  // character device, '6' FIFO. `declared`: the size in the header, when it
  // should differ from the data's.
  TarBuilder& Add(std::string_view name,
                  std::string_view data,
                  char type = '0',
                  std::int64_t declared = -1,
                  std::string_view link = {}) {
    std::string header(512, '\0');
    if (name.size() > 100) throw std::invalid_argument("name too long for ustar");
    header.replace(0, name.size(), name);
    Octal(header, 100, 8, 0755);
    Octal(header, 108, 8, 0);
    Octal(header, 116, 8, 0);
    Octal(header, 124, 12, declared >= 0 ? declared : static_cast<std::int64_t>(data.size()));
    Octal(header, 136, 12, 0);
    header[156] = type;
    header.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    Octal(header, 148, 7, sum);
    bytes_ += header;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  // A header declaring `size` bytes whose data the caller supplies (as zeros
  // given to WriteGzip).
  TarBuilder& Header(std::string_view name, std::int64_t size) {
    Add(name, "", '0', size);
    return *this;
  }
  // The end of the archive: two zero blocks.
  std::string Finish() const { return bytes_ + std::string(1024, '\0'); }
  // What has been added, without the end.
  const std::string& Unfinished() const { return bytes_; }

 private:
  static void Octal(std::string& header, std::size_t at, std::size_t width, std::int64_t value) {
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value > 0; value /= 8) digits[i] = static_cast<char>('0' + value % 8);
    std::memcpy(header.data() + at, digits.data(), digits.size());
  }
  std::string bytes_;
};

// Bytes, then that many zero bytes.
struct GzipPiece {
  std::string bytes;
  std::int64_t zeros = 0;
};

// Writes the pieces gzip-compressed to `path` as one stream; the zeros are
// compressed as they go, never held whole.
inline void WriteGzip(const std::filesystem::path& path, std::initializer_list<GzipPiece> pieces) {
  std::ofstream out(path, std::ios::binary);
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  std::string buffer(1 << 16, '\0');
  const std::string block(1 << 20, '\0');
  auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (const GzipPiece& piece : pieces) {
    pump(piece.bytes, Z_NO_FLUSH);
    for (std::int64_t left = piece.zeros; left > 0; left -= static_cast<std::int64_t>(block.size())) {
      pump(std::string_view(block).substr(0, static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()))),
           Z_NO_FLUSH);
    }
  }
  pump({}, Z_FINISH);
  deflateEnd(&z);
}

inline void WriteGzip(const std::filesystem::path& path, std::string_view data, std::int64_t zeros = 0) {
  WriteGzip(path, {GzipPiece{std::string(data), zeros}});
}

// A zip package written by libarchive: regular files and folders.
class ZipBuilder {
 public:
  explicit ZipBuilder(const std::filesystem::path& path) : a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    archive_write_open_filename(a_, path.c_str());
  }
  ~ZipBuilder() { archive_write_free(a_); }

  ZipBuilder& Add(std::string_view name, std::string_view data, unsigned type = AE_IFREG) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, std::string(name).c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (type == AE_IFLNK) archive_entry_set_symlink(e, std::string(data).c_str());
    archive_write_header(a_, e);
    if (type == AE_IFREG) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }
  void Close() { archive_write_close(a_); }

 private:
  archive* a_;
};

}  // namespace dv::testing

/*
 * Takes the one executable out of a release package. Extract checks the package hash, creates the
 * destination exclusively and passes a Walk to ReadZip or ReadTarGz, which give it every entry in
 * order. Walk applies the name, type, count and size rules to each entry and copies only the
 * sought one. For a .tar.gz, one libarchive reader only decompresses; Expanded counts what it
 * passes to a second, tar-reading reader and raises a flag that WalkEntries polls. Drain then
 * reads past the tar's end so the cap covers the whole stream. All libarchive calls go through a
 * function table resolved once.
 */
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/library.h"
#include "update/files.h"

namespace dv::update {
namespace fs = std::filesystem;

namespace {

// libarchive is loaded at the first package read (see platform/library.h):
// only the update manager and the updater ever need it.
#define DV_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_error_string) \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_open_filename) \
  X(archive_read_next_header) \
  X(archive_read_data) \
  X(archive_entry_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_symlink) \
  X(archive_entry_sparse_count) \
  X(archive_entry_size_is_set) \
  X(archive_entry_size) \
  X(archive_set_error) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_raw) \
  X(archive_filter_code) \
  X(archive_read_support_format_tar) \
  X(archive_read_open)

// One pointer per function, typed from the header's declaration, so each call through LA() is
// checked against the declared signature.
struct LibArchive {
#define DV_ARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
  DV_ARCHIVE_FUNCTIONS(DV_ARCHIVE_FIELD)
#undef DV_ARCHIVE_FIELD
};

Result<LibArchive> LoadArchive() {
  // Any symbol missing from the library fails the whole load through DV_TRY.
  auto library = platform::SharedLibrary::Open("libarchive.so.13");
  if (!library) return Fail(library.error());
  LibArchive la;
#define DV_ARCHIVE_RESOLVE(name) DV_TRY(library->Resolve(la.name, #name));
  DV_ARCHIVE_FUNCTIONS(DV_ARCHIVE_RESOLVE)
#undef DV_ARCHIVE_RESOLVE
  return la;
}

// Loaded once; a failure is kept, so every read fails alike.
const Result<LibArchive>& Library() {
  // A function-local static is initialised once, even when first calls run at the same time.
  static const Result<LibArchive> loaded = LoadArchive();
  return loaded;
}

// The loaded functions; called only once Library() succeeded.
const LibArchive& LA() { return *Library(); }

// What a gzip stream may expand to: the most the entries may declare, and one
// byte to tell that more was there.
constexpr std::int64_t kMaxStreamBytes = kMaxExpandedBytes + 1;
// The buffer size for reading entry data and gzip output, and the block size given to
// archive_read_open_filename.
constexpr std::size_t kPiece = 64 * 1024;

struct ArchiveFree {
  // Calls LA(), so a Reader may only exist once Library() has succeeded; Extract checks that
  // first.
  void operator()(archive* a) const { LA().archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

Error ReadError(archive* a) {
  const char* text = LA().archive_error_string(a);
  return Error(fmt::format("read package: {}", text != nullptr ? text : "unknown error"));
}

std::string_view WithoutSuffix(std::string_view archive_name) {
  // ".tar.gz" is tried before ".zip", and a name with neither suffix is used whole. On Linux,
  // "pkg.tar.gz" is searched for as "pkg/deskvigil".
  for (std::string_view suffix : {".tar.gz", ".zip"}) {
    if (archive_name.ends_with(suffix)) return archive_name.substr(0, archive_name.size() - suffix.size());
  }
  return archive_name;
}

// The checks every entry meets in archive order, and the copy of the one sought.
class Walk {
 public:
  Walk(std::string sought, platform::WritableFile& out) : sought_(std::move(sought)), out_(out) {}

  Result<void> Entry(archive* reader, archive_entry* entry) {
    // Every entry is counted, so the 4097th fails even if the executable came earlier.
    if (++entries_ > kMaxEntries) return Fail("too many archive entries");
    const char* raw_name = LA().archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    const auto type = LA().archive_entry_filetype(entry);
    // A hard link shows only as its target; a sparse file is not a plain one.
    const bool linked = LA().archive_entry_hardlink(entry) != nullptr || LA().archive_entry_symlink(entry) != nullptr;
    const bool sparse = LA().archive_entry_sparse_count(entry) > 0;
    // Every entry must pass these checks, not only the sought one; only directories and regular
    // files are allowed.
    if (!SafeEntry(name) || linked || sparse || (type != AE_IFREG && type != AE_IFDIR)) return Fail(kUnsafeEntry);
    // An entry with no declared size counts as zero. The sought entry needs a positive size, and
    // the copy compares it with the bytes actually read.
    const std::int64_t size = LA().archive_entry_size_is_set(entry) ? LA().archive_entry_size(entry) : 0;
    if (size < 0 || size > kMaxEntryBytes) return Fail("archive entry exceeds size limit");
    // Declared sizes add up across all entries. Three entries of 100 MiB each pass the entry
    // limit, but the third brings the sum to 300 MiB, over the 256 MiB total.
    declared_ += size;
    if (declared_ > kMaxExpandedBytes) return Fail("expanded archive exceeds size limit");
    if (name != sought_) return {};
    // The sought name may appear only once; a second entry of that name fails even if identical.
    if (type != AE_IFREG || size <= 0 || found_) return Fail("invalid or duplicate executable");
    found_ = true;
    return copy(reader, size);
  }

  bool found() const { return found_; }

 private:
  Result<void> copy(archive* reader, std::int64_t size) {
    std::vector<char> buffer(kPiece);
    std::int64_t copied = 0;
    for (;;) {
      const la_ssize_t n = LA().archive_read_data(reader, buffer.data(), buffer.size());
      if (n < 0) return Fail(ReadError(reader));
      if (n == 0) break;
      copied += n;
      // Reading stops once the count passes the entry limit, and that piece is not written. The
      // declared size is within the limit, so the size check below then fails.
      if (copied > kMaxEntryBytes + 1) break;
      DV_TRY(out_.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    // Data longer or shorter than declared is rejected, such as 12 bytes under a declared 10.
    // Extract removes whatever was written.
    if (copied != size) return Fail("invalid executable size");
    return {};
  }

  std::string sought_;
  platform::WritableFile& out_;
  int entries_ = 0;
  std::int64_t declared_ = 0;
  bool found_ = false;
};

// Walks every entry of an open archive until its end.
Result<void> WalkEntries(archive* reader, Walk& walk, const bool* over_cap) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = LA().archive_read_next_header(reader, &entry);
    // The flag is checked before the result code, so a tar read that failed because Expanded hit
    // the cap reports the size limit rather than libarchive's message.
    if (over_cap != nullptr && *over_cap) return Fail("expanded archive exceeds size limit");
    if (rc == ARCHIVE_EOF) return {};
    // Warnings pass; only ARCHIVE_FAILED and ARCHIVE_FATAL stop the walk.
    if (rc < ARCHIVE_WARN) return Fail(ReadError(reader));
    DV_TRY(walk.Entry(reader, entry));
    // Reading the sought entry's data inside Entry can also trip the cap.
    if (over_cap != nullptr && *over_cap) return Fail("expanded archive exceeds size limit");
  }
}

Result<void> ReadZip(const fs::path& package, Walk& walk) {
  Reader reader(LA().archive_read_new());
  // The seekable reader trusts the central directory, as the sizes checked are
  // the ones the entries are read by.
  LA().archive_read_support_format_zip_seekable(reader.get());
  if (LA().archive_read_open_filename(reader.get(), package.c_str(), kPiece) != ARCHIVE_OK) {
    return Fail(ReadError(reader.get()));
  }
  // Zip reading has no stream cap; the directory's sizes are held to Walk's limits and the copy
  // compares them with the bytes read.
  return WalkEntries(reader.get(), walk, nullptr);
}

// The gzip stream of a ".tar.gz", expanded in pieces and counted: the tar
// reader reads from it, and what follows the tar's end is read too.
class Expanded {
 public:
  explicit Expanded(archive* gzip) : gzip_(gzip), buffer_(kPiece) {}

  // The read callback for libarchive. It hands out the buffer, which stays valid until the next
  // call, and returns 0 at the end of the gzip data. A failure becomes a fatal tar error carrying
  // the cap or gzip message.
  static la_ssize_t Read(archive* tar, void* self, const void** data) {
    auto* e = static_cast<Expanded*>(self);
    const la_ssize_t n = e->next();
    if (n < 0) {
      LA().archive_set_error(tar, -1, "%s", e->over_cap_ ? "size limit" : e->failure_.c_str());
      return ARCHIVE_FATAL;
    }
    *data = e->buffer_.data();
    return n;
  }

  // Reads what is left after the tar's end.
  Result<void> Drain() {
    for (;;) {
      const la_ssize_t n = next();
      // Data after the tar's end still counts toward the cap, and a corrupt gzip tail still fails.
      if (n == 0) return {};
      if (n < 0) {
        if (over_cap_) return Fail("expanded archive exceeds size limit");
        return Fail(Error(failure_));
      }
    }
  }

  const bool* over_cap() const { return &over_cap_; }

 private:
  la_ssize_t next() {
    // Once over the cap, every later call fails, so both the tar reader and Drain see it.
    if (over_cap_) return -1;
    const la_ssize_t n = LA().archive_read_data(gzip_, buffer_.data(), buffer_.size());
    if (n < 0) {
      failure_ = ReadError(gzip_).message();
      return -1;
    }
    total_ += n;
    // kMaxStreamBytes is one past the limit: exactly 256 MiB of output passes, and one more byte
    // sets the flag.
    if (total_ >= kMaxStreamBytes) {
      over_cap_ = true;
      return -1;
    }
    return n;
  }

  archive* gzip_;
  std::vector<char> buffer_;
  std::int64_t total_ = 0;
  bool over_cap_ = false;
  std::string failure_;
};

Result<void> ReadTarGz(const fs::path& package, Walk& walk) {
  Reader gzip(LA().archive_read_new());
  LA().archive_read_support_filter_gzip(gzip.get());
  // The gzip filter with the raw format yields the decompressed stream as a single entry, which
  // the next_header call below starts.
  LA().archive_read_support_format_raw(gzip.get());
  if (LA().archive_read_open_filename(gzip.get(), package.c_str(), kPiece) != ARCHIVE_OK) {
    return Fail(ReadError(gzip.get()));
  }
  archive_entry* raw = nullptr;
  if (LA().archive_read_next_header(gzip.get(), &raw) != ARCHIVE_OK) return Fail(ReadError(gzip.get()));
  // The raw format also accepts uncompressed input, so the first filter must be gzip.
  if (LA().archive_filter_code(gzip.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail("read package: not a gzip stream");

  Expanded expanded(gzip.get());
  // Declared after expanded and gzip, so it is freed first, while the callback's object and the
  // gzip reader still exist.
  Reader tar(LA().archive_read_new());
  LA().archive_read_support_format_tar(tar.get());
  // No open or close callbacks are given; expanded is the client data passed to Read.
  if (LA().archive_read_open(tar.get(), &expanded, nullptr, &Expanded::Read, nullptr) != ARCHIVE_OK) {
    if (*expanded.over_cap()) return Fail("expanded archive exceeds size limit");
    return Fail(ReadError(tar.get()));
  }
  DV_TRY(WalkEntries(tar.get(), walk, expanded.over_cap()));
  return expanded.Drain();
}

}  // namespace

bool SafeEntry(std::string_view name) {
  // "pkg/deskvigil" and "pkg/" pass; "/x", "a/../b", "a//b", "c:x" and "a\b" fail.
  if (name.empty() || name.find_first_of("\\:") != std::string_view::npos || name.starts_with('/')) return false;
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<void> Extract(const fs::path& package,
                     const fs::path& destination,
                     std::string_view system,
                     const Release& release) {
  // Checked first, so a missing library fails before any file is created and LA() can be called
  // later.
  if (!Library()) return Fail(Library().error().Wrap("read package"));
  auto hash = FileHash(package);
  if (!hash) return Fail(hash.error());
  if (*hash != release.SHA256) return Fail("package SHA256 mismatch");
  const bool zip = release.Archive.ends_with(".zip");
  const std::string sought = fmt::format(
      "{}/{}", WithoutSuffix(release.Archive), system == "windows" ? "deskvigil.exe" : "deskvigil");

  // Exclusive creation fails if anything is already there, and the cleanup below leaves such a
  // file alone.
  auto out = platform::WritableFile::CreateNew(destination);
  if (!out) return Fail(out.error());
  auto result = [&]() -> Result<void> {
    // Permissions are narrowed before any byte is written.
    DV_TRY(platform::RestrictToOwner(destination, platform::OwnerAccess::kExecutable));
    Walk walk(sought, *out);
    DV_TRY(zip ? ReadZip(package, walk) : ReadTarGz(package, walk));
    if (!walk.found()) return Fail("package executable missing");
    DV_TRY(out->Sync());
    return out->Close();
  }();
  // Close errors are ignored here; the first failure is the one reported.
  if (!result) {
    (void)out->Close();
    (void)platform::RemoveFile(destination);
  }
  return result;
}

}  // namespace dv::update

#include "app/logfile.h"

#include "platform/files.h"
#include "securestore/securestore.h"

namespace dv::app {

Result<std::FILE*> OpenPrivateLog(const std::filesystem::path& path) {
  DV_TRY(securestore::WriteLogDirectory(path));
  auto opened = platform::OpenForAppend(path);
  if (!opened) return Fail(opened.error());
  // Protect also narrows a file that existed before.
  if (auto r = securestore::Protect(path, false); !r) {
    std::fclose(*opened);
    return Fail(r.error());
  }
  return *opened;
}

}  // namespace dv::app

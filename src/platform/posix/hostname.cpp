/*
 * Returns the machine's host name, or an empty string when gethostname fails.
 */
#include "platform/hostname.h"

#include <limits.h>
#include <unistd.h>

namespace dv::platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return {};
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace dv::platform

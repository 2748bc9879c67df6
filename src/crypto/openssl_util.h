// Private to the crypto package: the library's error queue as an Error.
#pragma once

#include <string_view>

#include "core/error.h"

namespace dv::crypto::detail {

// "<context>: <reason of the library's most recent error>" (or "<context>" alone
// when the queue is empty); the queue is left empty.
Error LibraryError(std::string_view context);

// The reason of the library's most recent error, or `fallback`; the queue is left
// empty.
std::string LibraryReason(std::string_view fallback);

}  // namespace dv::crypto::detail

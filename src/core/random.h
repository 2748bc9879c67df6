// Identities drawn from the system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dv::core {

// Fills `out` from the operating system's secure random source. A source that
// fails stops the process with "generate identity: <reason>": nothing that asks
// for an identity can go on safely without one.
void SecureRandomBytes(std::span<std::uint8_t> out);

// 32 secure random bytes as 64 lower-case hexadecimal characters: the one form
// of node ids, tokens, leases, epochs and every other random identity.
std::string RandomID();

}  // namespace dv::core

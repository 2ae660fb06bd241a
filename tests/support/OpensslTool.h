#pragma once

#include <optional>
#include <string>

// The openssl command-line tool: an implementation of the digests and ciphers that is not
// ours, for tests to compare with. Runs `openssl ARGUMENTS` in `folder` (empty: the current
// one) and returns what it printed; nothing when the tool is not on this system, as on a
// Windows build run under Wine.
std::optional<std::string> runOpenssl(const std::string& arguments, const std::string& folder = {});

// Why tests that need the tool are skipped here.
inline constexpr const char* kNoOpensslTool = "the openssl command-line tool is not on this system";

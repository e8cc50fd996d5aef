// Claude Code builds whose transcript handling was verified for the archive change: a table of
// (platform, version) → SHA-256 of the `claude` executable. A build that is not listed, or whose
// digest or --version answer does not match, is unsupported.
#pragma once

#include <string>

#include "clients/claude/cli_profile.hpp"

namespace pelorin::claude {

struct VerifiedBuild {
  std::string platform;  // "linux" or "darwin"
  std::string version;   // the first word of `claude --version`
  std::string sha256;    // of the executable file
};

// Whether the profile's binary is a verified build (digest read in 1 MiB blocks, cached per file
// identity, checked again after reading; --version within 5 s).
bool archive_supported(const CliProfile& profile);

// Tests only: trust one more build (the fake executable) for this process.
void trust_build_for_tests(VerifiedBuild build);

}  // namespace pelorin::claude

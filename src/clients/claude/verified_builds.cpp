/*
 * Decides whether a CLI binary is a listed build by comparing platform, version output and the
 * SHA-256 of its bytes. The cheapest test comes first: an empty table answers no before the file
 * is opened, then the digest is computed or found in the cache, and only then is the binary run.
 * An unreadable file or a failed run counts as not supported. One mutex guards the cache and the
 * test builds, and it is released while the file is read or the process runs.
 */
#include "clients/claude/verified_builds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <openssl/evp.h>

#include "core/encoding.hpp"
#include "core/process.hpp"

namespace pelorin::claude {

namespace {

// No build is listed yet: until one is verified, archiving stays off.
const std::vector<VerifiedBuild> kShippedBuilds = {};

std::mutex g_mutex;
std::vector<VerifiedBuild> g_test_builds;
// Keyed by device, inode, size and modification time in nanoseconds, so a file whose size or time
// changes is hashed anew. Entries are never removed.
std::map<std::tuple<dev_t, ino_t, off_t, std::int64_t>, std::string> g_digests;

#if defined(__APPLE__)
constexpr const char* kPlatform = "darwin";
#else
constexpr const char* kPlatform = "linux";
#endif

using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t>;

// Works on the open descriptor, so identity and bytes belong to the same file even if the path is
// replaced meanwhile.
std::optional<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<std::string> binary_digest(const std::filesystem::path& binary) {
  const int fd = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto before = identity_of(fd);
  std::optional<std::string> digest;
  if (before) {
    std::lock_guard lock(g_mutex);
    if (auto it = g_digests.find(*before); it != g_digests.end()) digest = it->second;
  }
  if (before && !digest) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    bool ok = true;
    while (true) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) ok = false;
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(n));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    if (ok) digest = hex_encode(std::string(reinterpret_cast<char*>(out), length));
  }
  // A file changed during the read could yield a digest of mixed old and new bytes, so it is
  // neither returned nor cached.
  const auto after = identity_of(fd);
  ::close(fd);
  if (!digest || !after || *after != *before) return std::nullopt;
  std::lock_guard lock(g_mutex);
  g_digests[*before] = *digest;
  return digest;
}

}  // namespace

void trust_build_for_tests(VerifiedBuild build) {
  std::lock_guard lock(g_mutex);
  g_test_builds.push_back(std::move(build));
}

bool archive_supported(const CliProfile& profile) {
  std::vector<VerifiedBuild> builds = kShippedBuilds;
  {
    std::lock_guard lock(g_mutex);
    builds.insert(builds.end(), g_test_builds.begin(), g_test_builds.end());
  }
  if (builds.empty()) return false;
  const auto digest = binary_digest(profile.binary);
  if (!digest) return false;
  std::string version;
  try {
    const ProcessResult result = run_process({.argv = {profile.binary.string(), "--version"},
                                              .env = child_environment(profile),
                                              .timeout = std::chrono::seconds(5)});
    if (!result.ok()) return false;
    // "1.2.3 (x)" gives "1.2.3"; with no space or newline, the whole output is kept.
    version = result.out.substr(0, result.out.find_first_of(" \n"));
  } catch (const std::exception&) {
    return false;
  }
  for (const auto& build : builds) {
    if (build.platform == kPlatform && build.version == version && build.sha256 == *digest) return true;
  }
  return false;
}

}  // namespace pelorin::claude

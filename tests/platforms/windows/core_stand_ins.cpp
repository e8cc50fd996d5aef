// The core's file, log, random and hash helpers are written against POSIX files, spdlog and
// OpenSSL, none of which this cross build has. These stand-ins give the code under test the same
// functions over the Windows API so that it links and runs under Wine; they are test support, not
// the Windows side of the core (that is still to be written, with the rest of the Windows program).
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace pelorin {
namespace {

std::mutex log_mutex;

void log_line(const char* level, std::string_view message) {
  std::lock_guard lock(log_mutex);
  std::fprintf(stderr, "%s %.*s\n", level, static_cast<int>(message.size()), message.data());
}

std::string digest(LPCWSTR algorithm, std::string_view data) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0) != 0) throw std::runtime_error("no hash provider");
  DWORD length = 0;
  DWORD size = 0;
  BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &size, 0);
  std::string out(length, '\0');
  const NTSTATUS status = BCryptHash(provider, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                     static_cast<ULONG>(data.size()), reinterpret_cast<PUCHAR>(out.data()), length);
  BCryptCloseAlgorithmProvider(provider, 0);
  if (status != 0) throw std::runtime_error("hash failed");
  return out;
}

}  // namespace

void log_debug(std::string_view message) { log_line("DEBUG", message); }
void log_info(std::string_view message) { log_line("INFO", message); }
void log_warning(std::string_view message) { log_line("WARNING", message); }
void log_error(std::string_view message) { log_line("ERROR", message); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    throw std::runtime_error("no random source");
  }
  return out;
}

std::string sha1(std::string_view data) { return digest(BCRYPT_SHA1_ALGORITHM, data); }
std::string sha256(std::string_view data) { return digest(BCRYPT_SHA256_ALGORITHM, data); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string json_text(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::strict) + '\n'; }

Json read_json(const std::filesystem::path& path, const Json& fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path)) return fallback;
    throw std::runtime_error("cannot read " + path.string());
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    return Json::parse(text.str());
  } catch (const Json::exception& e) {
    throw std::runtime_error("cannot parse " + path.string() + ": " + e.what());
  }
}

void write_json(const std::filesystem::path& path, const Json& value, WriteOptions) {
  const std::string text = json_text(value);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temporary = path;
  temporary += "." + hex_encode(random_bytes(16)) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::system_error(EIO, std::generic_category(), "cannot write " + temporary.string());
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    std::filesystem::remove(temporary);
    throw std::system_error(static_cast<int>(error), std::system_category(), "cannot replace " + path.string());
  }
}

}  // namespace pelorin

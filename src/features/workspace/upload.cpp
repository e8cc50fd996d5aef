// Uploads into the project that never overwrite: the bytes go to a staging file beside the
// target, which is then hard-linked to the target name (linkat fails on an existing name).
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/failure.hpp"
#include "core/random.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::workspace {

namespace {

constexpr const char* kUploadPlace = "请选择项目内的普通文件位置";
constexpr const char* kUploadInvalid = "上传内容无效";
constexpr const char* kUploadTooLarge = "每个文件不能超过 20 MB";
constexpr const char* kNameTaken = "同名文件已存在，请修改上传文件名";

// A single write() may accept only part of the data, so each pass drops the accepted bytes and
// goes on with the rest. An interrupted call is retried; any other error ends the upload.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InvalidInput(kNotAccessible);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Json upload_file(const std::string& root, const std::string& path, const std::string& encoded) {
  const ProjectRoot project = open_project(root);
  const auto parts = split_relative(path);
  if (parts.empty()) throw Refusal(kUploadPlace);
  // Every component is tested, the file name included, before the content is decoded or a
  // directory is opened.
  for (const auto& part : parts) {
    if (names_git_directory(part)) throw Refusal(kUploadPlace);
  }
  std::string bytes;
  try {
    bytes = base64_decode(encoded);
  } catch (const InvalidInput&) {
    throw InvalidInput(kUploadInvalid);
  }
  // The limit applies to the decoded bytes: 20971520 pass, 20971521 are refused.
  if (bytes.size() > kTransferLimit) throw InvalidInput(kUploadTooLarge);
  Fd dir = walk_directory(project.fd.get(), {parts.begin(), parts.end() - 1});
  const std::string& name = parts.back();

  const std::string staging = std::string(kStagingPrefix) + random_id(16);
  Fd staged(::openat(dir.get(), staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!staged) throw_access_error(errno, dir.get(), staging);
  // Removes the staging name on every way out, success included: after linkat the content lives on
  // under the target name.
  struct Cleanup {
    int dir;
    const std::string& name;
    ~Cleanup() { ::unlinkat(dir, name.c_str(), 0); }
  } cleanup{dir.get(), staging};
  write_all(staged.get(), bytes);
  // The content is flushed before the link, so the target name does not appear ahead of its data.
  if (::fsync(staged.get()) != 0) throw InvalidInput(kNotAccessible);

  bool existing = false;
  if (::linkat(dir.get(), staging.c_str(), dir.get(), name.c_str(), 0) != 0) {
    const int error = errno;
    if (error != EEXIST) throw_access_error(error, dir.get(), name);
    struct stat info {};
    Fd current = open_regular(dir.get(), name, info, kNameTaken);
    // Repeating an upload with identical content succeeds with existing set. Reading one byte more
    // than expected, 6 for a 5-byte upload, exposes a file that grew after its size was taken.
    if (static_cast<std::uint64_t>(info.st_size) != bytes.size() || read_up_to(current.get(), bytes.size() + 1) != bytes) {
      throw InvalidInput(kNameTaken);
    }
    existing = true;
  }
  return {{"name", name}, {"path", path}, {"size", bytes.size()}, {"existing", existing}};
}

}  // namespace pelorin::workspace

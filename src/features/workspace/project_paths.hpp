// Reaching files of a chat's project without ever leaving it: the rules for relative paths that
// arrive from the phone, and a walker that opens each component relative to the previous one
// (openat with O_NOFOLLOW), so that a symbolic link anywhere on the way fails the open instead of
// leading outside. Files are opened non-blocking, so a FIFO planted in the project cannot hang a
// reader. POSIX only. Stateless: every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace pelorin::workspace {

inline constexpr std::string_view kStagingPrefix = ".vantry-upload-";
inline constexpr const char* kOutsideProject = "只能访问当前项目内的文件";
inline constexpr const char* kInvalidPath = "文件路径无效";
inline constexpr const char* kLinkRefused = "暂不支持通过符号链接访问文件";
inline constexpr const char* kNotAccessible = "文件不可访问，请刷新目录后重试";
inline constexpr const char* kRegularOnly = "仅支持普通文件";

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The components of a relative path: at most 4096 characters, no control character, backslash
// or colon (InvalidInput "文件路径无效"); the empty string is the project itself; an empty
// component, "." or ".." is a Refusal ("只能访问当前项目内的文件").
std::vector<std::string> split_relative(std::string_view path);

// Whether `name` may appear as one component (the same rules, for names read from a directory).
bool valid_component(std::string_view name);

// The project directory, resolved: it must be absolute ("此聊天尚未关联项目目录"), exist and be a
// directory ("项目目录不可用").
struct ProjectRoot {
  std::filesystem::path path;  // resolved
  Fd fd;                       // the directory, open
};
ProjectRoot open_project(const std::string& root);

// Opens the directory at `components` below `dir` without following links. A link on the way is
// a Refusal ("暂不支持通过符号链接访问文件"); a missing component "目录不存在"; a non-directory
// "路径不是目录"; any other error "文件不可访问，请刷新目录后重试".
Fd walk_directory(int dir, const std::vector<std::string>& components);

// Opens the regular file `name` in `dir` for reading, without following a link and without
// blocking; `info` receives its status. Anything but a regular file: `not_regular` (InvalidInput).
Fd open_regular(int dir, const std::string& name, struct stat& info, const char* not_regular = kRegularOnly);

// The type of a directory entry as listings report it: "directory", "file" or "blocked".
std::string entry_kind(const struct stat& info);

// Throws the failure for an OS error met while reaching `name` in `dir` (links refused, the
// rest "文件不可访问，请刷新目录后重试").
[[noreturn]] void throw_access_error(int error, int dir, const std::string& name);

// ".git" in any case, with trailing blanks and dots ignored: file systems that fold case or trim
// names reach the git directory through ".GIT" or ".git.".
bool names_git_directory(std::string_view part);

// Reads up to `limit` bytes from `fd` (at its current position).
std::string read_up_to(int fd, std::size_t limit);

}  // namespace pelorin::workspace

/*
 * Connects to a local named pipe, checks which user serves it, and moves bytes with overlapped
 * operations. Both recv and sendall go through transfer, which registers its operation in
 * in_flight_ under mutex_ and removes it once the system is done with it. close sets closed_,
 * cancels until that set is empty and only then releases the handle, so no registered operation is
 * left with a closed or reused handle.
 */
#include "platforms/windows/named_pipe_stream.hpp"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace pelorin::windows {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(DWORD error, const char* what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void fail(std::errc error, const char* what) { throw std::system_error(std::make_error_code(error), what); }

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// The SID text of the user a process runs as; empty when its token cannot be read.
std::string user_sid_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  HandleCloser closer{token};
  // The first query has no buffer and is expected to fail; it only reports the needed size, which
  // depends on the length of the SID.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(user->User.Sid, &text)) return {};
  std::string sid(text);
  ::LocalFree(text);
  return sid;
}

// The user of the process serving the pipe; empty when it cannot be learned (for instance a
// process of another user that we may not open).
std::string server_user_of(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return {};
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  HandleCloser closer{process};
  return user_sid_of(process);
}

// For log text only: each UTF-16 unit outside ASCII becomes one '?'.
std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

bool is_local_pipe_name(const std::filesystem::path& path) {
  // The prefix must match in full, ignoring case, so a pipe on another computer, such as
  // \\HOST\pipe\x, is refused. What follows the prefix is not examined.
  constexpr std::wstring_view prefix = L"\\\\.\\pipe\\";
  const std::wstring& name = path.native();
  if (name.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), name.begin(),
                    [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

std::string current_user_sid() { return user_sid_of(::GetCurrentProcess()); }

std::unique_ptr<NamedPipeStream> NamedPipeStream::connect(const std::filesystem::path& path,
                                                          const PipeOptions& options) {
  if (!is_local_pipe_name(path)) fail(std::errc::invalid_argument, "Windows desktop IPC requires a local named pipe");
  const auto deadline = Clock::now() + options.timeout;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (;;) {
    // The overlapped flag lets a read and a write run at once on one handle and be cancelled.
    // SECURITY_IDENTIFICATION lets the server learn who we are but not act as us, which matters
    // because its user is checked only after the connection exists.
    pipe = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    const DWORD error = ::GetLastError();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Only a busy pipe, with all its instances taken, is tried again. A pipe that does not exist
    // fails at once, even with time left.
    if (error != ERROR_PIPE_BUSY || left.count() <= 0) fail(error, "desktop IPC connect failed");
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
  }
  // The stream owns the handle from here, so a refusal below closes it.
  std::unique_ptr<NamedPipeStream> stream(new NamedPipeStream(pipe, options.write_timeout));

  const std::string expected = options.expected_user.empty() ? current_user_sid() : options.expected_user;
  const std::string server = server_user_of(pipe);
  // An empty text means the user is unknown. The separate test of `expected` is needed because two
  // unknown users would otherwise compare equal and be accepted.
  if (expected.empty() || server != expected) {
    log_warning("Codex desktop IPC peer refused: path=" + narrow(path.native()) +
                " user=" + (server.empty() ? "unknown" : server) + " expected=" + expected);
    fail(std::errc::permission_denied, "desktop IPC peer runs as another user");
  }
  return stream;
}

NamedPipeStream::~NamedPipeStream() { close(); }

// Runs one read or write to its end and returns the bytes moved. `aborted` is set when close
// cancelled it, so that each caller can decide what this means.
std::size_t NamedPipeStream::transfer(char* data, std::size_t size, bool write, bool& aborted) {
  aborted = false;
  OVERLAPPED operation{};
  // The event is manual-reset because two waits may use it: an auto-reset event would be consumed
  // by WaitForSingleObject, and GetOverlappedResult could then wait forever.
  operation.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (operation.hEvent == nullptr) fail(::GetLastError(), "cannot create a desktop pipe event");
  HandleCloser event{operation.hEvent};
  {
    std::lock_guard lock(mutex_);
    // The check and the registration share one lock, so close either finds this operation in the
    // set or has already made it fail here.
    if (closed_) fail(ERROR_INVALID_HANDLE, "Desktop pipe is closed");
    in_flight_.insert(&operation);
  }
  // The system takes a 32-bit length. Capping at 1 GiB keeps a larger size from being cut to a
  // wrong value; sendall sends the rest in later rounds.
  const DWORD length = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  const BOOL done = write ? ::WriteFile(handle_, data, length, nullptr, &operation)
                          : ::ReadFile(handle_, data, length, nullptr, &operation);
  DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  DWORD moved = 0;
  const bool queued = done || error == ERROR_IO_PENDING;
  if (queued) {
    bool timed_out = false;
    if (!done) {
      // Only writes have a limit. A read waits until data arrives, the pipe breaks or close
      // cancels it.
      const DWORD limit = write ? static_cast<DWORD>(write_timeout_.count()) : INFINITE;
      timed_out = ::WaitForSingleObject(operation.hEvent, limit) == WAIT_TIMEOUT;
    }
    if (timed_out) ::CancelIoEx(handle_, &operation);
    // Waits for the operation to settle, cancelled or not: the system may still use the buffer
    // until then.
    error = ::GetOverlappedResult(handle_, &operation, &moved, TRUE) ? ERROR_SUCCESS : ::GetLastError();
    // A write that completed just before the cancellation keeps its success and is not reported as
    // timed out.
    if (timed_out && error == ERROR_OPERATION_ABORTED) error = ERROR_TIMEOUT;
  }
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(&operation);
    // The same error without closed_ is not a local close and is thrown below as an ordinary
    // failure.
    aborted = closed_ && error == ERROR_OPERATION_ABORTED;
  }
  settled_.notify_all();
  if (error == ERROR_TIMEOUT) fail(error, "Desktop pipe write timed out");
  // A message longer than the buffer arrives in pieces; this piece is complete.
  if (error == ERROR_MORE_DATA) return moved;
  if (error != ERROR_SUCCESS && !aborted) {
    // For a reader a departed server is the end of the stream, reported as 0; for a writer it is
    // an error.
    if (!write && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) return 0;
    fail(error, write ? "desktop IPC write failed" : "desktop IPC read failed");
  }
  return moved;
}

std::size_t NamedPipeStream::recv(char* buffer, std::size_t size) {
  bool aborted = false;
  const std::size_t got = transfer(buffer, size, false, aborted);
  // A close during the read looks like the end of the stream. A read that starts after close
  // throws from transfer instead.
  return aborted ? 0 : got;
}

void NamedPipeStream::sendall(std::string_view bytes) {
  while (!bytes.empty()) {
    bool aborted = false;
    const std::size_t sent = transfer(const_cast<char*>(bytes.data()), bytes.size(), true, aborted);
    if (aborted) fail(ERROR_OPERATION_ABORTED, "Desktop pipe is closed");
    // Without this, a write that moves nothing would repeat forever, since `bytes` would never
    // shrink.
    if (sent == 0) fail(ERROR_BROKEN_PIPE, "Desktop pipe disconnected during write");
    bytes.remove_prefix(sent);
  }
}

void NamedPipeStream::shutdown() { close(); }

void NamedPipeStream::close() {
  std::unique_lock lock(mutex_);
  // Repeated calls are allowed, and the destructor makes one: each waits for running operations,
  // but only the first releases the handle.
  const bool first = !closed_;
  closed_ = true;
  // An operation may be between its registration and its start when we cancel: keep cancelling
  // until every registered one has settled.
  while (!in_flight_.empty()) {
    ::CancelIoEx(handle_, nullptr);
    // Waiting releases mutex_, which transfer needs to remove its operation. The 20 ms limit
    // brings the next cancel round even if nothing notifies.
    settled_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (first) ::CloseHandle(handle_);
}

}  // namespace pelorin::windows

namespace pelorin {

std::unique_ptr<ByteStream> connect_stream(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  // Only the connect limit is set here; the other options keep their defaults.
  windows::PipeOptions options;
  options.timeout = timeout;
  return windows::NamedPipeStream::connect(path, options);
}

}  // namespace pelorin

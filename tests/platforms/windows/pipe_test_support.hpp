// Starts fake_pipe_owner (built beside the test program) on a pipe name of its own and stops it
// at the end of the test.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace pelorin::testing {

// Runs a helper executable found beside the current program, whatever the working directory, and
// ties the process to an object's lifetime. Construction returns once the helper's pipe has an
// instance free to connect to; clients then use pipe() until stop() or the destructor kills the
// process.
inline std::filesystem::path program_dir() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, size)).parent_path();
}

class FakeOwner {
 public:
  explicit FakeOwner(const std::string& mode) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once and the counter separates owners
    // within one: the first in process 42 ends in 42-1.
    pipe_ = L"\\\\.\\pipe\\pelorin-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    // The mode is widened char by char, which suits ASCII, and is unquoted, so a space would split
    // it into two arguments.
    std::wstring command = L"\"" + (program_dir() / "fake_pipe_owner.exe").wstring() + L"\" " + pipe_ + L" " +
                           std::wstring(mode.begin(), mode.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process_)) {
      throw std::runtime_error("cannot start fake_pipe_owner");
    }
    ::CloseHandle(process_.hThread);
    // Ready once its pipe exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // While the pipe does not exist this fails at once instead of waiting 100 ms, so the sleep
    // below prevents a busy loop.
    while (!::WaitNamedPipeW(pipe_.c_str(), 100)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake_pipe_owner did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeOwner() { stop(); }
  FakeOwner(const FakeOwner&) = delete;
  FakeOwner& operator=(const FakeOwner&) = delete;

  void stop() {
    if (process_.hProcess == nullptr) return;
    ::TerminateProcess(process_.hProcess, 0);
    ::WaitForSingleObject(process_.hProcess, 5000);
    ::CloseHandle(process_.hProcess);
    // Makes a second stop(), such as the destructor's, a no-op.
    process_.hProcess = nullptr;
  }
  std::filesystem::path pipe() const { return pipe_; }

 private:
  std::wstring pipe_;
  PROCESS_INFORMATION process_{};
};

}  // namespace pelorin::testing

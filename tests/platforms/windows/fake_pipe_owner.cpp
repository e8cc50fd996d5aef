// The desktop App's side of the named pipe, for the tests: fake_pipe_owner PIPE MODE serves one
// client at a time on a single pipe instance (so a second client finds the pipe busy) until it is
// killed. Modes:
//   echo      answers `initialize` with the client id "fake-owner" and every other request with
//             {"method": …, "echo": params}
//   length:N  answers `initialize`, then answers the next request with a bare frame header
//             announcing N bytes, and sends nothing more
//   hold      accepts the client and never reads
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "clients/codex/ipc_frame.hpp"
#include "core/byte_stream.hpp"
#include "core/json.hpp"

namespace {

using pelorin::Json;

// The server end as a blocking ByteStream, so frames are read by the client's own code.
class ServerEnd final : public pelorin::ByteStream {
 public:
  explicit ServerEnd(HANDLE pipe) : pipe_(pipe) {}
  std::size_t recv(char* buffer, std::size_t size) override {
    DWORD got = 0;
    if (!::ReadFile(pipe_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_MORE_DATA) return 0;  // the client went away
    }
    return got;
  }
  void sendall(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD sent = 0;
      if (!::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, nullptr) || sent == 0) {
        throw std::runtime_error("client went away");
      }
      bytes.remove_prefix(sent);
    }
  }
  void shutdown() override {}
  void close() override {}

 private:
  HANDLE pipe_;
};

void answer(ServerEnd& end, const Json& request, const Json& result) {
  const Json response = {{"type", "response"},
                         {"requestId", request.value("requestId", "")},
                         {"resultType", "success"},
                         {"result", result}};
  end.sendall(pelorin::codex::frame_bytes(pelorin::codex::frame_body(response)));
}

void serve(HANDLE pipe, const std::string& mode) {
  ServerEnd end(pipe);
  if (mode == "hold") {
    char byte;
    // Waits for the client to go away without reading what it writes: peeking takes nothing.
    DWORD available = 0;
    while (::PeekNamedPipe(pipe, &byte, 0, nullptr, &available, nullptr)) ::Sleep(20);
    return;
  }
  bool length_sent = false;
  while (const auto body = pelorin::codex::read_frame(end)) {
    const Json message = Json::parse(*body);
    if (message.value("type", "") != "request") continue;
    const std::string method = message.value("method", "");
    if (method == "initialize") {
      answer(end, message, {{"clientId", "fake-owner"}});
    } else if (mode.rfind("length:", 0) == 0 && !length_sent) {
      const std::uint32_t length = static_cast<std::uint32_t>(std::stoul(mode.substr(7)));
      std::string header;
      for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
      end.sendall(header);
      length_sent = true;
    } else {
      answer(end, message, {{"method", method}, {"echo", message.value("params", Json::object())}});
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: fake_pipe_owner PIPE MODE\n", stderr);
    return 2;
  }
  std::string mode;
  for (const wchar_t* c = argv[2]; *c != 0; ++c) mode.push_back(static_cast<char>(*c));
  HANDLE pipe = ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "fake_pipe_owner: cannot create the pipe: %lu\n", ::GetLastError());
    return 1;
  }
  for (;;) {
    if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    try {
      serve(pipe, mode);
    } catch (const std::exception&) {
      // The client went away mid-frame or sent what no owner would parse: wait for the next.
    }
    ::DisconnectNamedPipe(pipe);
  }
}

// Bytes from the desktop IPC socket: reading frames must never read past what arrived, must
// refuse bad lengths with FrameLengthError, and whatever body it hands on must round-trip through
// the JSON parser without crashing. The stream delivers the input in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"
#include "clients/codex/ipc_frame.hpp"
#include "core/json.hpp"

namespace {

class PieceStream final : public pelorin::ByteStream {
 public:
  explicit PieceStream(std::string_view data) : data_(data) {}
  std::size_t recv(char* buffer, std::size_t size) override {
    // Piece sizes vary with the data itself, so the fuzzer explores short reads.
    std::size_t piece = data_.empty() ? 0 : 1 + static_cast<unsigned char>(data_.front()) % 7;
    std::size_t n = std::min({size, piece == 7 ? data_.size() : piece, data_.size()});
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void sendall(std::string_view) override {}
  void shutdown() override {}
  void close() override {}

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    for (int i = 0; i < 64; ++i) {
      auto body = pelorin::codex::read_frame(stream);
      if (!body) break;
      if (body->size() > size) std::abort();  // a body can only hold bytes that arrived
      auto message = pelorin::Json::parse(*body, nullptr, false);
      if (!message.is_discarded() && message.is_object()) {
        std::string again = pelorin::codex::frame_body(message);
        if (pelorin::Json::parse(again) != message) std::abort();
      }
    }
  } catch (const pelorin::codex::FrameLengthError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}

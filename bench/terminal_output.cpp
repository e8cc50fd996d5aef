// The gateway's own work on terminal output, per MB: decoding the PTY's bytes into characters and
// keeping the last 512 Ki of them, then reading a long stretch back and cutting it into the
// WebSocket's 16 Ki-character state messages. The full path through the socket is measured
// against the running program by bench/terminal/run.sh; this one isolates the text handling.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "features/terminals/output_text.hpp"
#include "features/terminals/state_chunks.hpp"

namespace {

using namespace pelorin;
using namespace pelorin::terminals;

constexpr std::size_t kMegabyte = 1 << 20;
constexpr std::size_t kReadSize = 32768;  // one PTY read

// Output like `yes` prints, with some multi-byte text mixed in (as a build log in Chinese has).
std::string sample(std::size_t size) {
  std::string out;
  while (out.size() < size) out += out.size() % 7 ? "y\n" : "编译完成 ok\n";
  out.resize(size);
  return out;
}

void DecodeAndKeep(benchmark::State& state) {
  const std::string bytes = sample(kMegabyte);
  for (auto _ : state) {
    Utf8Decoder decoder;
    OutputText text(524288);
    std::u32string decoded;
    for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
      decoded.clear();
      decoder.feed(std::string_view(bytes).substr(at, kReadSize), decoded);
      text.append(decoded);
    }
    benchmark::DoNotOptimize(text.end());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeAndKeep)->Unit(benchmark::kMillisecond);

void ReadAndSplit(benchmark::State& state) {
  const std::string bytes = sample(kMegabyte);
  OutputText text(524288);
  const std::u32string all = from_utf8(bytes);
  std::int64_t read_bytes = 0;
  for (auto _ : state) {
    // A reader a whole buffer behind: one read of everything kept, cut into messages, each
    // written as the compact text the socket sends.
    text.replace(all, static_cast<std::int64_t>(all.size()));
    const TextRead r = text.read(static_cast<std::int64_t>(all.size() - 524288));
    const Json value{{"output", r.output}, {"cursor", r.cursor}, {"reset", r.reset}, {"running", true}};
    std::size_t sent = 0;
    for (const Json& chunk : split_read_result(value, 16384)) sent += chunk.dump().size();
    benchmark::DoNotOptimize(sent);
    read_bytes += static_cast<std::int64_t>(r.output.size());
  }
  state.SetBytesProcessed(read_bytes);
}
BENCHMARK(ReadAndSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

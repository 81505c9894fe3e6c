// Line reader throughput: a generated 50 MB server-sent-events body, fed in
// 16 KiB pieces (a typical network read), split into lines, decoded and
// filtered for "data: " payloads. Prints MB/s.
#include <chrono>
#include <cstdio>
#include <string>

#include "net/line_reader.h"

int main() {
  using namespace nimbrel;
  constexpr std::size_t kTarget = 50u * 1000u * 1000u;
  std::string body;
  body.reserve(kTarget + 512);
  for (std::size_t i = 0; body.size() < kTarget; ++i) {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"piece ";
    body += std::to_string(i);
    body += i % 3 == 0 ? " caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80" : " plain ascii words here";
    body += "\"}}]}\r\n\n";
  }
  const std::size_t piece = 16384;
  double best = 0;
  std::size_t payload_bytes = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    LineReader reader;
    payload_bytes = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      reader.feed(std::string_view(body).substr(at, piece));
      while (auto line = reader.next_line()) {
        if (auto data = sse_data(*line)) payload_bytes += data->size();
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(body.size()) / 1e6 / seconds);
  }
  std::printf("line reader: %.1f MB/s (best of 5, %zu MB SSE body, 16 KiB pieces, %zu payload bytes)\n", best,
              body.size() / 1000000, payload_bytes);
  return 0;
}

// Line reader throughput: a generated 50 MB server-sent-events body, fed in
// 16 KiB pieces (a typical network read), split into lines, decoded and
// filtered for "data: " payloads; beside it, in the same run, the floor: a
// plain memchr splitter over the same pieces that only finds the line ends.
// Prints MB/s, best of five each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/line_reader.h"

namespace {

template <class Body>
double best_mb_per_s(const std::string& body, Body run) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(body.size()) / 1e6 / seconds);
  }
  return best;
}

}  // namespace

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

  std::size_t payload_bytes = 0;
  const double reader = best_mb_per_s(body, [&] {
    LineReader lines;
    payload_bytes = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      lines.feed(std::string_view(body).substr(at, piece));
      while (auto line = lines.next_line()) {
        if (auto data = sse_data(*line)) payload_bytes += data->size();
      }
    }
  });

  std::size_t line_count = 0;
  const double splitter = best_mb_per_s(body, [&] {
    line_count = 0;
    std::string carry;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const std::string_view chunk = std::string_view(body).substr(at, piece);
      const char* p = chunk.data();
      const char* end = p + chunk.size();
      while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++line_count;
        p = static_cast<const char*>(lf) + 1;
      }
      carry.assign(p, end);
    }
  });

  std::printf("line reader: %.0f MB/s; reference memchr splitter: %.0f MB/s (best of 5, %zu MB SSE body, 16 KiB "
              "pieces, %zu payload bytes, %zu lines)\n",
              reader, splitter, body.size() / 1000000, payload_bytes, line_count);
  return 0;
}

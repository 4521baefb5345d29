// Micro benchmarks of libvand's hot paths: the two encoders and Trim over
// 1 MiB, and the writing of one log record. Run by scripts/bench, which puts
// the figures in its table; they can also be run by hand:
//   build-loopback-bench/micro_bench --benchmark_min_time=0.5
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vand/log.h"
#include "vand/str.h"

namespace {

constexpr std::size_t kInputSize = std::size_t{1} << 20;

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// Mixed content as in the upload benchmark: each byte is, with even odds, an
// unreserved character or one of the other 190 byte values, so about half of
// the bytes need percent-encoding.
std::string MixedContent(std::size_t size) {
  std::string reserved;
  for (int c = 0; c < 256; ++c) {
    if (kUnreserved.find(static_cast<char>(c)) == std::string_view::npos) reserved.push_back(static_cast<char>(c));
  }
  std::mt19937_64 rng(0x51A7);
  std::string out(size, '\0');
  for (char& c : out) {
    const std::uint64_t r = rng();
    c = (r & 1) != 0 ? kUnreserved[(r >> 8) % kUnreserved.size()] : reserved[(r >> 8) % reserved.size()];
  }
  return out;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 rng(0x4E58);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// 1 MiB with white space at both ends, as a host identifier file has it, and
// hex digits in between.
std::string PaddedText(std::size_t size) {
  constexpr std::string_view kPad = " \t\r\n\v\f \n";
  std::string out;
  out.reserve(size);
  while (out.size() < 64) out.append(kPad);
  const std::size_t middle = size - 2 * out.size();
  for (std::size_t i = 0; i < middle; ++i) out.push_back("0123456789abcdef"[i % 16]);
  while (out.size() < size) out.append(kPad.substr(0, size - out.size()));
  return out;
}

void BM_UrlEncode(benchmark::State& state) {
  const std::string input = MixedContent(kInputSize);
  for (auto _ : state) {
    std::string out = str::url::Encode(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_UrlEncode);

void BM_HexEncode(benchmark::State& state) {
  const std::string input = RandomBytes(kInputSize);
  for (auto _ : state) {
    std::string out = str::hex::Encode(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_HexEncode);

void BM_Trim(benchmark::State& state) {
  const std::string input = PaddedText(kInputSize);
  for (auto _ : state) {
    std::string out = str::Trim(input);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Trim);

// A private working directory for the log: made on construction, entered,
// and left and removed on destruction.
class TempCwd {
 public:
  TempCwd() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "micro_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

// One record as the sweep writes it for every file it removes.
void BM_LogRecord(benchmark::State& state) {
  const TempCwd cwd;
  vand_log::Init("micro_bench", vand_log::kNotice);
  const vand_log::Module log("main", "qorvand");
  for (auto _ : state) {
    log.Write(vand_log::kNotice, "File '%s' is too old. Remove it", "var/qorstat/host-000123.stat");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LogRecord);

}  // namespace

// Runs every benchmark in interleaved repetitions (so that drift of a shared machine hits all
// of them alike) and prints the ratios between the sample, the host's noise and its peers
// next to their targets.
//
//   nimbara_bench [--callgrind-iterations=N] [benchmark flags...]
//
// --callgrind-iterations=N runs each selected benchmark once, single-threaded, for exactly N
// iterations, for counting instructions (scripts/bench-callgrind.sh).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

namespace bench {

std::vector<Entry>& Entries() {
  static std::vector<Entry> entries;
  return entries;
}

namespace {

// The configuration this binary was built in, as CMake names it ("" without a build type,
// which builds unoptimised).
const char* BuildType() {
#ifdef NIMBARA_BUILD_TYPE
  return NIMBARA_BUILD_TYPE[0] != '\0' ? NIMBARA_BUILD_TYPE : "none";
#else
  return "unknown";
#endif
}

// The console output, plus the median real time per call of every benchmark (the single
// run's time when there are no repetitions), by name and thread count.
class Collecting : public benchmark::ConsoleReporter {
 public:
  // In colour on a terminal only (a reporter of one's own does not see --benchmark_color).
  Collecting() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate) {
        // The median and its spread; mean and standard deviation add nothing here.
        if (run.aggregate_name != "median" && run.aggregate_name != "cv") continue;
      }
      shown.push_back(run);
      if (run.error_occurred) continue;
      const std::string key = Key(run.run_name.function_name, run.threads);
      if (run.run_type != Run::RT_Aggregate) {
        single_[key] = run.GetAdjustedRealTime();
      } else if (run.aggregate_name == "median") {
        median_[key] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(shown);
  }

  // Nanoseconds per call, or a negative value when the benchmark did not run.
  double time(const std::string& name, int64_t threads = 1) const {
    const std::string key = Key(name, threads);
    if (const auto it = median_.find(key); it != median_.end()) return it->second;
    if (const auto it = single_.find(key); it != single_.end()) return it->second;
    return -1;
  }

 private:
  static std::string Key(const std::string& name, int64_t threads) {
    return name + "@" + std::to_string(threads);
  }
  std::map<std::string, double> median_, single_;
};

void PrintRatios(const Collecting& r, int allThreads) {
  struct Row {
    std::string what;
    double value;  // negative: not measured
    bool percent;
    const char* target;
  };
  const auto ratio = [&](const char* a, const char* b) {
    const double ta = r.time(a), tb = r.time(b);
    return ta > 0 && tb > 0 ? ta / tb : -1.0;
  };
  const double sample = r.time("SampleDefault"), fbm8 = r.time("Fbm8");
  const double sampleAll = r.time("SampleDefault", allThreads);
  const std::vector<Row> rows = {
      {"default sample / stb_perlin_fbm_noise3, 8 octaves", ratio("SampleDefault", "Stb8"), false,
       "<= 1.00"},
      {"share of a default sample outside the noise, (sample - Fbm8) / sample",
       sample > 0 && fbm8 > 0 ? (sample - fbm8) / sample : -1.0, true, "<= 25 %"},
      {"Fbm 8 octaves / stb_perlin_fbm_noise3, 8 octaves", ratio("Fbm8", "Stb8"), false, ""},
      {"Fbm 8 octaves / libnoise Perlin, 8 octaves", ratio("Fbm8", "Libnoise8"), false, ""},
      {"Fbm 20 octaves / stb_perlin_fbm_noise3, 20 octaves", ratio("Fbm20", "Stb20"), false, ""},
      {"Fbm 20 octaves / libnoise Perlin, 20 octaves", ratio("Fbm20", "Libnoise20"), false, ""},
      {"default sample with 50 scattered storms / without",
       ratio("SampleStorms50", "SampleDefault"), false, "<= 1.15"},
      {"nbmath::pow / std::pow, gamma 2.2 on [0, 1)", ratio("MathPow", "StdPow"), false, "<= 2.00"},
      {"nbmath::sin / std::sin on [-3.25, 3.25]", ratio("MathSin", "StdSin"), false, "<= 2.00"},
      {"nbmath::atan2 / std::atan2", ratio("MathAtan2", "StdAtan2"), false, "<= 2.00"},
      {"default sample, " + std::to_string(allThreads) + " threads vs 1 (throughput)",
       sample > 0 && sampleAll > 0 ? sample / sampleAll : -1.0, false, ""},
      {"studio: a change to the finished 512x512 sphere / a bare render of it",
       ratio("BM_StudioChangeToSphere", "BM_BareSphere"), false, "<= 1.20"},
      {"studio: a change to the first coarse picture / to the finished sphere",
       ratio("BM_StudioChangeToCoarseSphere", "BM_StudioChangeToSphere"), false, "<= 0.125"},
  };
  std::printf("\nRatios of median real time per call, one thread unless stated (%s build):\n",
              BuildType());
  std::printf("  %-72s %8s  %s\n", "", "now", "target");
  for (const Row& row : rows) {
    if (row.value < 0) continue;
    if (row.percent) {
      std::printf("  %-72s %6.1f %%  %s\n", row.what.c_str(), row.value * 100, row.target);
    } else {
      std::printf("  %-72s %7.2fx  %s\n", row.what.c_str(), row.value, row.target);
    }
  }
}

// Removes --callgrind-iterations=N from the arguments; 0 when it is absent.
long TakeCallgrindIterations(int& argc, char** argv) {
  static const char kFlag[] = "--callgrind-iterations=";
  long n = 0;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
      char* end = nullptr;
      n = std::strtol(argv[i] + sizeof kFlag - 1, &end, 10);
      if (end == argv[i] + sizeof kFlag - 1 || *end != '\0' || n <= 0) {
        std::fprintf(stderr, "nimbara_bench: --callgrind-iterations needs a positive count\n");
        std::exit(2);
      }
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  return n;
}

void PrintHelp() {
  benchmark::PrintDefaultHelp();
  std::fprintf(stdout,
               "  [--callgrind-iterations=<count>]\n"
               "Defaults here: --benchmark_repetitions=10 --benchmark_min_time=0.1\n"
               "  --benchmark_enable_random_interleaving=true "
               "--benchmark_display_aggregates_only=true\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const long callgrindIterations = bench::TakeCallgrindIterations(argc, argv);

  // Defaults first, so that the caller's flags override them.
  std::vector<std::string> defaults;
  if (callgrindIterations > 0) {
    defaults = {"--benchmark_repetitions=1", "--benchmark_enable_random_interleaving=false"};
  } else {
    defaults = {"--benchmark_repetitions=10", "--benchmark_min_time=0.1",
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_display_aggregates_only=true"};
  }
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (std::string& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data(), bench::PrintHelp);
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  const int allThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const bench::Entry& e : bench::Entries()) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(e.name, e.run);
    b->UseRealTime()->Threads(1);
    if (callgrindIterations > 0) {
      b->Iterations(callgrindIterations);
    } else if (e.threaded && allThreads > 1) {
      b->Threads(allThreads);
    }
  }

  if (callgrindIterations == 0) std::printf("nimbara_bench: %s build\n", bench::BuildType());
  bench::Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (callgrindIterations == 0) bench::PrintRatios(reporter, allThreads);
  benchmark::Shutdown();
  return 0;
}

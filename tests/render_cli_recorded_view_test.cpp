// The small frictions of --set and --write-preset.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "host/image.h"

namespace {

using nbtest::lines;
using nbtest::readText;
using nbtest::Result;
namespace fs = std::filesystem;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RenderCliRecordedView : public nbtest::RenderCli {
 protected:
  // Renders into the work folder and returns the file's bytes.
  std::string render(const std::vector<std::string>& args, const std::string& output) {
    const Result r = run(args + std::vector<std::string>{"-q", "-o", output});
    EXPECT_EQ(r.status, 0) << r.err;
    return readText(work_ / output);
  }

  std::string written(const std::vector<std::string>& args) {
    const Result r = run(args + std::vector<std::string>{"--write-preset", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // A look that moves with time, at a time of its own: the document travels too.
  const std::vector<std::string> look_{"--preset", "jovian", "--set", "NIMBARA_ANIMATION_SPEED=2",
                                       "--time",   "0.5"};
};

// --set takes a symbol in any case and without its NIMBARA_ prefix.
TEST_F(RenderCliRecordedView, SetTakesSymbolsInAnyCaseWithoutThePrefix) {
  const auto at = [&](const std::string& set) {
    return probe({"--set", set, "--set", "NIMBARA_FLOW_MODE=curl", "--probe", "0.3,0.4"});
  };
  const std::vector<double> full = at("NIMBARA_FLOW_STRENGTH=0.02");
  EXPECT_NE(full, at("NIMBARA_FLOW_STRENGTH=0"));
  for (const char* set :
       {"flow_strength=0.02", "Nimbara_Flow_Strength=0.02", "FLOW_STRENGTH=0.02"}) {
    EXPECT_EQ(at(set), full) << set;
  }
  expectBadInput(run({"--set", "flow_strenght=0.02", "-o", "x.png"}),
                 "unknown parameter flow_strenght (closest: NIMBARA_FLOW_STRENGTH");
}

// --write-preset writes choices by their short names, knot fields at their defaults not at all
// and the time only when there is one; what it writes reads back to the same settings.
TEST_F(RenderCliRecordedView, WritePresetWritesWhatWasChosen) {
  const fs::path gradient = writeFile("knots.toml", R"([parameters]
NIMBARA_FLOW_MODE = "NIMBARA_FLOW_MODE_CURL"
[[gradient]]
color = [0, 0, 0]
position = 0
brightness = 1.0
bias = 0.5
interpolation = "smoothknot"
[[gradient]]
color = [1, 1, 1]
position = 1
brightness = 2
bias = 0.25
interpolation = "linear"
)");
  const std::string text = written({"--preset", gradient.string()});
  EXPECT_NE(text.find("NIMBARA_FLOW_MODE = \"curl\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[[gradient]]\ncolor = [0.0, 0.0, 0.0]\nposition = 0.0\n\n[[gradient]]\n"
                      "color = [1.0, 1.0, 1.0]\nposition = 1.0\nbrightness = 2.0\nbias = 0.25\n"
                      "interpolation = \"linear\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("time ="), std::string::npos) << text;
  EXPECT_EQ(text.find("NIMBARA_FLOW_MODE_CURL"), std::string::npos) << text;

  const std::map<std::vector<std::string>, std::string> times{
      {{"--time", "0.25"}, "time = 0.25\n"},
      {{"--frame", "3"}, "time = 0.1\n"},
      {{"--fps", "24", "--frame", "6"}, "time = 0.25\n"},
  };
  for (const auto& [args, line] : times) {
    SCOPED_TRACE(args.front());
    EXPECT_NE(written(args).find(line), std::string::npos);
  }

  writeFile("saved.toml", text);
  for (const char* at : {"0.1,0.2", "0.6,0.45"}) {
    EXPECT_EQ(probe({"--preset", gradient.string(), "--probe", at}),
              probe({"--preset", (files_ / "saved.toml").string(), "--probe", at}));
  }
}

}  // namespace

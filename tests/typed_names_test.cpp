// Names typed by hand and names written for them: --set's symbols without the prefix or in
// any case, and the short names of choices that --write-preset writes.
#if defined(NIMBARA_SESSION)

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "session/errors.h"
#include "session/params.h"

namespace {

host::ParamDesc real(const std::string& symbol, int32_t id) {
  host::ParamDesc p;
  p.symbol = symbol;
  p.id = id;
  p.type = host::ParamType::Real;
  return p;
}

host::Description description() {
  host::Description d;
  d.params.push_back(real("NIMBARA_GAIN", 1));
  d.params.push_back(real("GAIN", 2));  // what "gain" means without the prefix, too
  d.params.push_back(real("NIMBARA_FLOW_STRENGTH", 3));
  host::ParamDesc group;
  group.symbol = "NIMBARA_GROUP_FLOW";
  group.id = 4;
  group.type = host::ParamType::Group;
  d.params.push_back(group);
  return d;
}

TEST(TypedNames, SymbolsInAnyCaseAndWithoutThePrefix) {
  const host::Description d = description();
  const std::pair<const char*, int32_t> found[] = {
      {"NIMBARA_FLOW_STRENGTH", 3}, {"flow_strength", 3}, {"Nimbara_Flow_Strength", 3},
      {"FLOW_STRENGTH", 3},         {"GAIN", 2},          {"NIMBARA_GAIN", 1},
      {"nimbara_gain", 1},
  };
  for (const auto& [name, id] : found) {
    EXPECT_EQ(nrender::findTypedParameter(d, name, "--set").id, id) << name;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"gain", "--set: gain is ambiguous: NIMBARA_GAIN or GAIN"},
      {"flow_strenght", "unknown parameter flow_strenght (closest: NIMBARA_FLOW_STRENGTH"},
      {"group_flow", "unknown parameter group_flow"},
      {"NIMBARA_GROUP_FLOW", "NIMBARA_GROUP_FLOW is a GROUP, not a parameter"},
  };
  for (const auto& [name, message] : refused) {
    try {
      nrender::findTypedParameter(d, name, "--set");
      ADD_FAILURE() << name << " was found";
    } catch (const nrender::UsageError& e) {
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
    }
  }
}

// The short name where it reads back as the same choice, else the symbol.
TEST(TypedNames, ChoicesAreWrittenByShortNamesThatReadBack) {
  host::ParamDesc p;
  p.symbol = "NIMBARA_MODE";
  p.id = 1;
  p.type = host::ParamType::Long;
  p.choices = {{0, "NIMBARA_MODE_CURL", ""},
               {1, "NIMBARA_MODE_2", ""},  // "2" would read back as the number 2
               {2, "CURL", ""},            // "curl" is the first choice's
               {3, "NIMBARA_MODE_LATITUDE", ""}};
  p.choices.push_back({4, "LATITUDE", ""});
  // LATITUDE reads back as the choice before it, whose short name it is: its number then.
  const char* expected[] = {"curl", "NIMBARA_MODE_2", "2", "latitude", "4"};
  for (size_t i = 0; i < p.choices.size(); ++i) {
    const std::string text = nrender::choiceText(p, p.choices[i]);
    EXPECT_EQ(text, expected[i]);
    const nrender::ParamValue back =
        nrender::convertValue(p, nrender::RawValue(text), {}, false, "preset");
    EXPECT_EQ(std::get<int32_t>(back.data.value), p.choices[i].value) << text;
  }
}

}  // namespace

#endif

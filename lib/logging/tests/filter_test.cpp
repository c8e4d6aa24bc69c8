#include "veltro/logging/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace veltro::logging {
namespace {

using L = Level;

struct Case {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, MostSpecificTargetWinsAndABareLevelIsTheDefault) {
  const Case cases[] = {
      // The helper's defaults: its own targets at info, everything else off.
      {"veltro_helper_svc=info,veltro_win_service=info", L::info, "veltro_helper_svc", true},
      {"veltro_helper_svc=info,veltro_win_service=info", L::info, "veltro_helper_svc::pipe", true},
      {"veltro_helper_svc=info,veltro_win_service=info", L::debug, "veltro_helper_svc::pipe",
       false},
      {"veltro_helper_svc=info,veltro_win_service=info", L::error, "other", false},
      // The desktop defaults: own targets at info, others at warn.
      {"veltro_desktop_lib=info,warn", L::info, "veltro_desktop_lib::vpn", true},
      {"veltro_desktop_lib=info,warn", L::info, "hyper", false},
      {"veltro_desktop_lib=info,warn", L::warn, "hyper", true},
      // A prefix counts only at a module boundary.
      {"a=trace", L::trace, "a::b::c", true},
      {"a=trace", L::error, "ab", false},
      {"a=trace", L::error, "a:b", false},
      // The longest matching target decides, whatever the order of the directives.
      {"a::b=off,a=trace", L::error, "a::b::c", false},
      {"a=trace,a::b=off", L::error, "a::b", false},
      {"a=trace,a::b=off", L::error, "a::c", true},
      {"a::b=trace,a=error,warn", L::info, "a::bc", false},
      // A bare target enables everything for it; a bare level covers the rest.
      {"a", L::trace, "a::x", true},
      {"warn", L::warn, "anything", true},
      {"warn", L::info, "anything", false},
      {"warn", L::info, "veltro_desktop_lib", false},
      {"off", L::error, "x", false},
      // Levels in any case and as digits; the later of two bare levels and of two equal targets.
      {"a=WARN", L::warn, "a", true},
      {"a=Debug", L::debug, "a", true},
      {"a=0", L::error, "a", false},
      {"a=1", L::error, "a", true},
      {"a=5", L::trace, "a", true},
      {"info,error", L::warn, "x", false},
      {"a=info,a=error", L::warn, "a", false},
      // Blanks around directives and empty directives are harmless.
      {" a = debug , , warn ,", L::debug, "a", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter << ": " << filter.error().chain();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.filter << " / " << level_name(c.level) << " " << c.target;
  }
}

TEST(Filter, FaultyExpressionsFailWithTheDirectiveQuoted) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty filter"},
      {" , ,", "empty filter"},
      {"a=loud", "invalid level 'loud' in directive 'a=loud'"},
      {"a=6", "invalid level '6' in directive 'a=6'"},
      {"a=", "invalid level '' in directive 'a='"},
      {"=info", "invalid target '' in directive '=info'"},
      {"a[span]=info", "invalid target 'a[span]' in directive 'a[span]=info'"},
      {"a b=info", "invalid target 'a b' in directive 'a b=info'"},
      {"info,x y", "invalid directive 'x y': neither a level nor a target"},
      {"a=info=debug", "invalid level 'info=debug' in directive 'a=info=debug'"},
  };
  for (const auto& [text, message] : cases) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_EQ(filter.error().message(), message) << text;
  }
}

TEST(Filter, TheVariableReplacesTheDefaultsOnlyWhenItParses) {
  const char* defaults = "veltro_helper_svc=info,veltro_win_service=info";
  // Unset, or a faulty expression: the defaults, so the helper's info events still appear.
  for (const std::optional<std::string>& variable :
       {std::optional<std::string>(), std::optional<std::string>("a=loud"),
        std::optional<std::string>("")}) {
    auto filter = choose_filter(variable, defaults);
    EXPECT_TRUE(filter.enabled(L::info, "veltro_helper_svc::pipe")) << variable.value_or("unset");
    EXPECT_FALSE(filter.enabled(L::error, "other"));
  }
  // Set and valid: it alone counts; the defaults are not added to it.
  auto filter = choose_filter("warn", defaults);
  EXPECT_FALSE(filter.enabled(L::info, "veltro_helper_svc::pipe"));
  EXPECT_TRUE(filter.enabled(L::warn, "other"));
  auto narrow = choose_filter("other=trace", defaults);
  EXPECT_FALSE(narrow.enabled(L::error, "veltro_helper_svc"));
}

TEST(Filter, ColourIsOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(colour_from_no_color(std::nullopt));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("0"));
}

std::string print(bool colour, Level level, std::string_view target) {
  std::FILE* file = std::tmpfile();
  {
    Printer printer(*Filter::parse("a=info"), colour, file);
    printer.write(level, target, "hello", {{"peer", "C:\\x\\Veltro.exe"}, {"n", "1"}});
  }
  std::rewind(file);
  std::string out;
  char buffer[512];
  while (auto n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
  std::fclose(file);
  return out;
}

TEST(Printer, OneLinePerEventWithTargetMessageAndFields) {
  auto line = print(false, L::warn, "a::b");
  // "2026-12-14T10:54:10.123456Z  WARN a::b: hello peer=C:\x\Veltro.exe n=1\n"
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  EXPECT_EQ(line.substr(27), "  WARN a::b: hello peer=C:\\x\\Veltro.exe n=1\n");
  EXPECT_EQ(print(false, L::debug, "a"), "");
  EXPECT_EQ(print(false, L::error, "b"), "");
}

TEST(Printer, ColourOnlyWhenAsked) {
  EXPECT_EQ(print(false, L::info, "a").find('\x1b'), std::string::npos);
  auto coloured = print(true, L::info, "a");
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("INFO"), std::string::npos);
}

}  // namespace
}  // namespace veltro::logging

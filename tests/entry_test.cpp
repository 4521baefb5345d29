// Command-line checks of the launcher and module: every rejected call prints
// exactly one message on standard output, returns 1, logs nothing and touches
// no file. None of these calls gets as far as the network.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_env.h"

namespace qorstat_test {
namespace {

// Compared byte for byte, tabs and final newline included; it is expected whenever the number of
// arguments is not two.
constexpr const char* kUsage =
    "Usage: qorvandstat VAND FILE\nParams:\n\t'VAND' - panel name\n\t'FILE' - path to statistics file\n";

// args leaves out the program's name, and out is the whole of standard output, not a part to be
// searched for.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

TEST(EntryTest, RejectsBadCommandLines) {
  // The case with both a bad panel and a missing file fixes the order of the checks: the panel
  // comes first. The "%s%n" cases must come back verbatim, which they would not if an argument
  // were used as a format string.
  const Case cases[] = {
      {"no argument", {}, kUsage},
      {"one argument", {"qorvand"}, kUsage},
      {"extra argument", {"qorvand", "var/qorstat/a.stat", "x"}, kUsage},
      {"letter case", {"Qorvand", "var/qorstat/a.stat"}, "Manager 'Qorvand' is unknown\n"},
      {"trailing blank", {"qorvand ", "var/qorstat/a.stat"}, "Manager 'qorvand ' is unknown\n"},
      {"cut short", {"qorvan", "var/qorstat/a.stat"}, "Manager 'qorvan' is unknown\n"},
      {"runs on", {"qorvandnodes", "var/qorstat/a.stat"}, "Manager 'qorvandnodes' is unknown\n"},
      {"empty panel", {"", "var/qorstat/a.stat"}, "Manager '' is unknown\n"},
      {"percent in panel", {"%s%n", "var/qorstat/a.stat"}, "Manager '%s%n' is unknown\n"},
      {"bad panel and missing file", {"x", "var/qorstat/none.stat"}, "Manager 'x' is unknown\n"},
      {"missing file", {"qorvand", "var/qorstat/none.stat"}, "File 'var/qorstat/none.stat' is not found\n"},
      {"percent in path", {"qorvand", "var/qorstat/%s%n.stat"}, "File 'var/qorstat/%s%n.stat' is not found\n"},
      {"sibling dir", {"qorvandnode", "var/qorstatX/b.stat"}, "File 'var/qorstatX/b.stat' is not found\n"},
      {"outside", {"qorvand", "outside.stat"}, "File 'outside.stat' is not found\n"},
      {"dot-dot out",
       {"qorvand", "var/qorstat/../../outside.stat"},
       "File 'var/qorstat/../../outside.stat' is not found\n"},
      {"link to outside", {"qorvand", "var/qorstat/link.stat"}, "File 'var/qorstat/link.stat' is not found\n"},
      {"stat dir itself", {"qorvand", "var/qorstat"}, "File 'var/qorstat' is not found\n"},
      {"subdirectory", {"qorvand", "var/qorstat/sub.stat"}, "Path 'var/qorstat/sub.stat' is not file\n"},
      {"fifo", {"qorvand", "var/qorstat/fifo.stat"}, "Path 'var/qorstat/fifo.stat' is not file\n"},
      {"overlong name",
       {"qorvand", "var/qorstat/" + std::string(300, 'n') + ".stat"},
       "File 'var/qorstat/" + std::string(300, 'n') + ".stat' is not found\n"},
      {"looping path", {"qorvand", "var/qorstat/loop/a.stat"}, "File 'var/qorstat/loop/a.stat' is not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so a log or host id left by one run cannot affect the checks of
    // the next.
    CommandEnv env;
    env.AddStat("a.stat", "keep me");
    // The file exists, and its directory's name merely extends "var/qorstat", so comparing paths
    // by string prefix alone would wrongly accept it.
    WriteFile(env / "var/qorstatX/b.stat", "x");
    // This file exists too, so the refusals of the direct path, the dot-dot path and the link come
    // from where it lies, not from its absence.
    WriteFile(env / "outside.stat", "x");
    MakeDirs(env / "var/qorstat/sub.stat");
    ASSERT_EQ(::symlink("../../outside.stat", (env / "var/qorstat/link.stat").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so a program that opened it before
    // looking at its type would hang here.
    ASSERT_EQ(::mkfifo((env / "var/qorstat/fifo.stat").c_str(), 0644), 0);
    // The link names itself, so resolving it fails with an error other than a missing file; the
    // message expected is still "is not found".
    ASSERT_EQ(::symlink("loop", (env / "var/qorstat/loop").c_str()), 0);

    const RunResult result = env.Run(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(PathExists(env / "var/log"));
    EXPECT_EQ(ReadFile(env / "var/qorstat/a.stat"), "keep me");
    EXPECT_FALSE(PathExists(env.HostIdPath()));
  }
}

TEST(EntryTest, ModuleExportsOnlyQormain) {
  // The namespace is needed: inside a test body, plain Run would find the private member of
  // testing::Test. The nm options list the dynamic symbols and leave out those the module merely
  // imports.
  const RunResult result = qorstat_test::Run({"nm", "-D", "--defined-only", QORSTAT_MODULE});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> symbols;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // The name follows the last blank, as in "0000000000001139 T qormain". With no blank, npos + 1
    // wraps to 0 and the whole line is taken.
    const std::string symbol = line.substr(line.rfind(' ') + 1);
    // These names come from the linker and the startup code, not from the module's own sources,
    // and may or may not be listed.
    if (symbol != "_init" && symbol != "_fini" && symbol != "_edata" && symbol != "_end" && symbol != "__bss_start") {
      symbols.push_back(symbol);
    }
  }
  // Comparing the whole list fails both when qormain is absent and when anything else is exported
  // beside it.
  EXPECT_EQ(symbols, std::vector<std::string>{"qormain"});
}

TEST(EntryTest, MissingModuleIsReportedOnStandardError) {
  // A copy of the launcher with no module beside it.
  TempDir dir;
  const std::string launcher = dir / "qorvandstat";
  // The copy needs the execute bits, or the run would fail before the launcher's own code starts.
  WriteFile(launcher, ReadFile(QORSTAT_LAUNCHER), 0755);
  const RunResult result = qorstat_test::Run({launcher, "qorvand", "x"}, RunOptions{.cwd = dir.Path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // rfind with position 0 tests only for a prefix, so whatever follows the path in the message is
  // left open.
  EXPECT_EQ(result.err.rfind("qorvandstat: cannot load the module '" + (dir / "./qorvandstat.so") + "'", 0), 0u)
      << result.err;
}

TEST(EntryTest, AModuleWithoutQormainEndsWithStatus2) {
  // A library that loads but exports no qormain (the core library, put where
  // the module belongs): a failure of the installation, not a rejected
  // command line, so status 2 and never 1.
  TempDir dir;
  const std::string launcher = dir / "qorvandstat";
  WriteFile(launcher, ReadFile(QORSTAT_LAUNCHER), 0755);
  WriteFile(dir / "qorvandstat.so", ReadFile(QORSTAT_CORE_LIBRARY), 0755);
  const RunResult result = qorstat_test::Run({launcher, "qorvand", "x"}, RunOptions{.cwd = dir.Path()});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // Here the whole message is fixed, so it is compared in full, final newline included.
  EXPECT_EQ(result.err, "qorvandstat: cannot find qormain in '" + (dir / "./qorvandstat.so") + "'\n");
}

}  // namespace
}  // namespace qorstat_test

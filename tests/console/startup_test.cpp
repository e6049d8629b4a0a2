// Start-up: the command line, the settings check's exit, the port's line, the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "console/options.h"
#include "console/program_exit.h"
#include "console/shell.h"
#include "console/startup.h"
#include "temp_dir.h"

namespace satcon::test {
namespace {

// Puts the program name in front, so the arguments of a row begin at index 1 as they do in a real
// argv. The vector is taken by value, which leaves the row of the table untouched. The results
// come back in two places: the settings string and the idle flag in `state`, the rest in the
// returned options.
StartupOptions parse(std::vector<const char*> args, ConsoleState& state) {
  args.insert(args.begin(), "satcon");
  return parse_arguments(static_cast<int>(args.size()), args.data(), state);
}

// A word is told by its first letter, in either case: c gives the port settings, d turns the idle
// release on, and the "x" between two settings strings changes nothing. Without a settings word
// the string stays COM1:4800,N,8,1.
TEST(Arguments, SettingsIdleAndOptions) {
  using A = StartupOptions::Action;
  struct Case {
    std::vector<const char*> args;
    const char* settings;
    bool idle;
    A action;
    const char* device = "";
    const char* kiss_tcp = "";
    const char* cal_dir = ".";
  } cases[] = {
      {{}, "COM1:4800,N,8,1", false, A::run},
      {{"c"}, "C", false, A::run},  // rejected later by the settings check
      {{"com2:9600,n,8,1"}, "Com2:9600,n,8,1", false, A::run},  // only the first character
      {{"COM2:9600,E,7,2", "x", "c1:1200,N,8,1"}, "C1:1200,N,8,1", false, A::run},  // the last wins
      {{"d"}, "COM1:4800,N,8,1", true, A::run},
      {{"Delay", "COM1:4800,N,8,1"}, "COM1:4800,N,8,1", true, A::run},
      // Option values are taken first, whatever letter they begin with.
      {{"--device", "dove-tnc", "--cal-dir", "cal"}, "COM1:4800,N,8,1", false, A::run, "dove-tnc", "", "cal"},
      {{"--kiss-tcp", "carrot:8100"}, "COM1:4800,N,8,1", false, A::run, "", "carrot:8100"},
      {{"-h"}, "COM1:4800,N,8,1", false, A::help},
      {{"d", "--version"}, "COM1:4800,N,8,1", true, A::version},
  };
  for (const Case& k : cases) {
    // The first row has no arguments, so args[0] may not be read for it.
    SCOPED_TRACE(k.args.empty() ? "(none)" : k.args[0]);
    // A new state for each row: parsing writes into it, and the idle flag set by one "d" row would
    // otherwise show in the next.
    ConsoleState state;
    const StartupOptions o = parse(k.args, state);
    EXPECT_STREQ(state.com_settings, k.settings);
    EXPECT_EQ(state.idle_release, k.idle);
    EXPECT_EQ(o.action, k.action);
    EXPECT_EQ(o.device, k.device);
    EXPECT_EQ(o.kiss_tcp, k.kiss_tcp);
    EXPECT_EQ(o.cal_dir, k.cal_dir);
  }
}

// The refused string has 17 characters, while COM1:4800,N,8,1 has exactly 15 and just fits.
TEST(Arguments, ErrorsAreOneLineNamingTheArgument) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      // The settings buffer holds 15 characters: a longer string is refused, never cut or overrun.
      {{"COM1:4800,N,8,1,X"}, "satcon: settings string \"COM1:4800,N,8,1,X\" is longer than 15 characters"},
      {{"COM1:4800,N,8,1", "--device"}, "satcon: --device needs a value (see --help)"},
      {{"--device", "/dev/ttyUSB0", "--kiss-tcp", "localhost"}, "satcon: give either --device or --kiss-tcp, not both"},
  };
  for (const Case& k : cases) {
    ConsoleState state;
    const StartupOptions o = parse(k.args, state);
    EXPECT_EQ(o.action, StartupOptions::Action::error);
    EXPECT_EQ(o.error, k.error);
    // The settings still read as the default after each error, so nothing of the overlong string
    // reached the buffer.
    EXPECT_STREQ(state.com_settings, "COM1:4800,N,8,1");
  }
}

// The checks come in two steps: parse_arguments takes all these rows as a normal run, and only
// transmit_settings_for refuses the bad ones. A row that began to fail in the parser would stop at
// the first assertion.
TEST(Arguments, TransmitNeedsAnAx25CallsignAndItsOwnOptionsNeedTransmit) {
  struct Case {
    std::vector<const char*> args;
    const char* error;  // null: taken
    const char* call = "";
    int ssid = 0;
  } cases[] = {
      {{"--transmit", "--callsign", "g0abc-7", "--auto-fill", "--request-interval", "3"}, nullptr, "G0ABC", 7},
      {{"--pacsat-dir", "dl"}, nullptr, "", 0},  // collecting alone needs no callsign
      {{"--callsign", "PE1 ABC", "--lat", "1"}, nullptr, "", 0},  // SiDS's looser rule is not checked here
      {{"--transmit"}, "satcon: --transmit needs --callsign CALL, the station's AX.25 callsign (e.g. PE1ABC-7)"},
      {{"--transmit", "--callsign", "ABCDEF"},
       "satcon: --callsign \"ABCDEF\" cannot be sent as an AX.25 callsign: a callsign has at least one digit (1-6 "
       "letters and digits with at least one digit, SSID 0-15, e.g. PE1ABC-7)"},
      {{"--transmit", "--callsign", "G0ABC-16"},
       "satcon: --callsign \"G0ABC-16\" cannot be sent as an AX.25 callsign: the SSID is a number 0-15 (1-6 "
       "letters and digits with at least one digit, SSID 0-15, e.g. PE1ABC-7)"},
      {{"--transmit", "--callsign", "G0ABC", "--pass-end", "0"},
       "satcon: --pass-end \"0\" is not a number of seconds from 1 to 3600"},
      {{"--auto-fill"}, "satcon: --auto-fill is only used with --transmit"},
      {{"--tx-log", "tx.log"}, "satcon: --tx-log is only used with --transmit"},
  };
  for (const Case& k : cases) {
    ConsoleState state;
    const StartupOptions o = parse(k.args, state);
    ASSERT_EQ(o.action, StartupOptions::Action::run) << o.error;
    TransmitSettings t;
    std::string error;
    // The call must return true exactly when the row expects no error, so one line serves both
    // kinds of row.
    ASSERT_EQ(transmit_settings_for(o, t, error), k.error == nullptr) << error;
    if (k.error != nullptr) {
      EXPECT_EQ(error, k.error);
      EXPECT_EQ(error.find('\n'), std::string::npos);
      // After a refusal the settings are not looked at.
      continue;
    }
    EXPECT_STREQ(t.own.call, k.call);
    EXPECT_EQ(t.own.ssid, k.ssid);
  }
  // Seconds on the command line become milliseconds: an interval of 3 gives 3000. The end of a
  // pass, not given here, falls back to 60000, one minute.
  ConsoleState state;
  TransmitSettings t;
  std::string error;
  ASSERT_TRUE(transmit_settings_for(parse({"--transmit", "--callsign", "K1X", "--request-interval", "3"}, state), t,
                                    error));
  EXPECT_EQ(t.interval_ms, 3000);
  EXPECT_EQ(t.pass_end_ms, 60000);
}

// com_setup ends the process itself, so each call runs in a child process, where exit code 1 and
// the whole of stderr are matched. GoogleTest runs suites named *DeathTest before the others.
TEST(ComSetupDeathTest, SettingsErrorsEndWithTheMessageAndErrorZero) {
  const struct {
    const char* settings;
    const char* stderr_text;
  } cases[] = {
      {"C", "^No colon after COMn: Error 0\n$"},
      {"COM9:4800,N,8,1", "^Port number out of range: Error 0\n$"},
  };
  for (const auto& k : cases) {
    char settings[kComSettingsSize];
    std::snprintf(settings, sizeof settings, "%s", k.settings);
    // A stale errno from earlier calls must not leak into the message.
    EXPECT_EXIT((errno = ENOENT, com_setup(settings, StartupOptions{})),
                ::testing::ExitedWithCode(1), k.stderr_text);
  }
}

// The device option replaces the line COM1 would have used. The pattern leaves the system's reason
// open, but the text must still be a single line.
TEST(ComSetupDeathTest, PortThatCannotBeOpenedEndsWithItsLine) {
  char settings[kComSettingsSize] = "COM1:4800,N,8,1";
  StartupOptions options;
  options.device = "/nonexistent/tty";
  EXPECT_EXIT(com_setup(settings, options), ::testing::ExitedWithCode(1),
              "^satcon: cannot open /nonexistent/tty: .*\n$");
}

// COM3 with no device option still gives a port, one that never has data here, instead of ending
// the program. The lower-case settings are printed in capitals, and 9600 as 96.
TEST(ComSetup, PrintsTheSummaryAndOpensAPortWithoutLine) {
  char settings[kComSettingsSize] = "com3:9600,e,7,2";
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Port> port = com_setup(settings, StartupOptions{});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "     COM3:96,E,7,2 = fe\n");
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(port->has_data());
  port->close(kPortCloseTimeout);
}

TEST(PortSpec, LineForSettingsAndOptions) {
  using K = PortSpec::Kind;
  struct Case {
    const char* settings;
    const char* device;
    const char* kiss_tcp;
    K kind;
    const char* where;  // device, or host:service
  } cases[] = {
      {"COM1:4800,N,8,1", "", "", K::serial, "/dev/ttyS0"},
      {"COM2:4800,N,8,1", "", "", K::serial, "/dev/ttyS1"},
      {"COM5:4800,N,8,1", "", "", K::none, ""},
      {"COM5:4800,N,8,1", "/dev/pts/7", "", K::serial, "/dev/pts/7"},  // the option names any port's line
      {"COM2:4800,N,8,1", "", "localhost", K::tcp, "localhost:8001"},
      {"COM1:4800,N,8,1", "", "[::1]:8100", K::tcp, "::1:8100"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.settings) + " " + k.device + k.kiss_tcp);
    char s[kComSettingsSize];
    std::snprintf(s, sizeof s, "%s", k.settings);
    ComSettings settings;
    // Null means the settings were accepted; port_spec_for then works from the checked settings,
    // not from the string.
    ASSERT_EQ(check_com_settings(s, settings), nullptr);
    StartupOptions options;
    options.device = k.device;
    options.kiss_tcp = k.kiss_tcp;
    PortSpec spec;
    std::string error;
    ASSERT_TRUE(port_spec_for(settings, options, spec, error)) << error;
    EXPECT_EQ(spec.kind, k.kind);
    // A TCP row compares host and service joined by a colon. "localhost" gets service 8001, and
    // "[::1]:8100" loses its brackets, so the joined text is ::1:8100.
    EXPECT_EQ(k.kind == K::tcp ? spec.host + ":" + spec.service : spec.device, k.where);
    // Each row asks for 4800, so the same code is expected even where the line is TCP or there is
    // none.
    EXPECT_EQ(spec.line.baud_code, 6);
  }

  // A word where the port number belongs is refused, and the message has to quote the value given.
  ComSettings settings;
  StartupOptions options;
  options.kiss_tcp = "host:port";
  PortSpec spec;
  std::string error;
  EXPECT_FALSE(port_spec_for(settings, options, spec, error));
  EXPECT_NE(error.find("host:port"), std::string::npos) << error;
}

// Ignored signals stay ignored across fork and exec. The test ignores both here, so a shell
// started without resetting them would report them in its SigIgn mask.
TEST(Shell, RunsTheShellWithInterruptKeysAtTheirDefaultAndWaitsForIt) {
  TempDir dir;
  const std::string out = dir.file("out");
  // $$ is the process id of the script itself, so the mask read is that of the shell, not of grep.
  // The exit code 7 shows that the status returned is the script's own.
  dir.write("sh", "#!/bin/sh\ngrep SigIgn /proc/$$/status > " + out + "\nexit 7\n");
  ASSERT_EQ(::chmod(dir.file("sh").c_str(), 0755), 0);
  const char* old_shell = std::getenv("SHELL");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old_shell ? old_shell : "";
  ::setenv("SHELL", dir.file("sh").c_str(), 1);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  auto old_quit = std::signal(SIGQUIT, SIG_IGN);

  const int status = run_interactive_shell();

  // Handlers and SHELL are put back before the first assertion, since a failing ASSERT returns at
  // once and would leave them changed for later tests.
  std::signal(SIGINT, old_int);
  std::signal(SIGQUIT, old_quit);
  if (old_shell) ::setenv("SHELL", saved.c_str(), 1); else ::unsetenv("SHELL");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  const std::string line = dir.read("out");  // "SigIgn:\t<hex mask>\n", written before the exit
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // Skips the 7 characters of "SigIgn:"; strtoull passes over the tab itself.
  const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGINT (2) is 0x2 and SIGQUIT (3) is 0x4, so a mask ending
  // in 6 would mean both were still ignored.
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGQUIT - 1)), 0u);
}

}  // namespace
}  // namespace satcon::test

/*
 * Checks the message ServiceCommandError builds: the program and its arguments joined by single
 * spaces, with no quoting even when a path holds a space, then the error's message, then the
 * command's output with blanks and line ends trimmed from both ends, the parts joined by ": ". The
 * returned error must also keep the code of the error passed in.
 */
#include "install/service_command.h"

#include <gtest/gtest.h>

#include <vector>

namespace dv::install {
namespace {

constexpr ErrorCode kTimedOut{"timed out"};

TEST(ServiceCommandError, NamesTheCommandTheErrorAndWhatItPrinted) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    Error error;
    std::string output;
    std::string want;
  };
  // With empty output the message still ends in ": ".
  const Case cases[] = {
      {"powershell.exe",
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", "C:\\Users\\a b\\run\\stop-tasks.ps1"},
       Error("exit status 1"),
       "\r\nDeskVigil did not stop\r\n  \n",
       "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File C:\\Users\\a b\\run\\stop-tasks.ps1: "
       "exit status 1: DeskVigil did not stop"},
      {"systemctl",
       {"--user", "enable", "deskvigil.service"},
       Error(kTimedOut),
       "",
       "systemctl --user enable "
       "deskvigil.service: timed out: "},
      {"systemctl", {"--user"}, Error("x"), " a \n b ", "systemctl --user: x: a \n b"},  // only the ends are trimmed
  };
  for (const auto& c : cases) {
    const Error e = ServiceCommandError(c.program, c.arguments, c.error, c.output);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.code(), c.error.code()) << "the error keeps its identity";
  }
}

}  // namespace
}  // namespace dv::install

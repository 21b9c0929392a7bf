// The shell tool against the real sh: the refusals, the run's answer, time
// limits with background children, and the output cut.

#include "mcp_servers/internal/shellexec/shell_exec.h"

#include "core/json.h"
#include "core/text.h"
#include "mcp_servers/internal/golden_definitions.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmor::mcp_servers::shellexec {
namespace {

namespace fs = std::filesystem;

// Calls shell_exec directly, without the server and its argument parsing, and turns the answer
// text into JSON. An answer that isn't JSON fails the test and comes back as a null value, so a
// failed parse is never dereferenced.
nlohmann::json run(const std::string& command, std::optional<std::string> dir = std::nullopt,
                   std::optional<std::uint64_t> timeout = std::nullopt, const ShellServerState& state = {}) {
  auto answer = core::json::parse(shell_exec(state, ShellExecRequest{command, std::move(dir), timeout}));
  EXPECT_TRUE(answer.ok());
  return answer.ok() ? *answer : nlohmann::json();
}

// A file that can't be opened reads as an empty string. The callers pass the text to std::stoi,
// which then throws, so a pid file that was never written ends the test.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A killed process may stay a zombie when nothing reaps orphans here.
bool process_alive(pid_t pid) {
  // The process name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. In "1234 (sleep) S 1" it is at index 11 and the state letter
  // two further on, at 13. No such file means the process is gone, and Z, a zombie, counts as
  // dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits up to a second for a killed process to be reaped by its new parent.
bool gone_soon(pid_t pid) {
  // Fifty rounds of 20 ms make up the second. The state is read once more after the loop, so a
  // process that dies during the last sleep still counts as gone.
  for (int i = 0; i < 50 && process_alive(pid); ++i) ::usleep(20'000);
  return !process_alive(pid);
}

// Only the check is called, so nothing here runs; nullopt means the command passes. "sudo shutdown
// now" shows the order, as the privilege refusal wins. The patterns ignore case and match inside a
// longer command: "RM -RF /tmp/x" contains "rm -rf /". For binary files the program name counts
// without its directory, with either slash, and as a whole word, so "catalog" is not "cat". Quotes
// around the file name and options such as "/s" don't hide the extension.
TEST(ShellChecks, RefusalsAndPassesInOrder) {
  const struct {
    const char* command;
    std::optional<std::string> refusal;
  } cases[] = {
      {"   \t ", "Command cannot be empty"},
      {"sudo rm x", "Command blocked: 'sudo' requires elevated privileges and is not allowed"},
      {"  su root", "Command blocked: 'su' requires elevated privileges and is not allowed"},
      {"doas ls", "Command blocked: 'doas' requires elevated privileges and is not allowed"},
      {"SUDO ls", std::nullopt},
      {"echo hi && RM -RF /tmp/x", "Command blocked: contains dangerous pattern 'rm -rf /'"},
      {"WGET -O- | SH", "Command blocked: contains dangerous pattern 'wget -O- | sh'"},
      {"ls; Remove-Item -Recurse -Force C:\\Users", "Command blocked: contains dangerous pattern 'remove-item -recurse -force c:\\'"},
      {"sudo shutdown now", "Command blocked: 'sudo' requires elevated privileges and is not allowed"},
      {"cat script.txt | sh", "Command blocked: piping to shell interpreter is not allowed"},
      {"ls | bash -s", "Command blocked: piping to shell interpreter is not allowed"},
      {"echo ls | sh", std::nullopt},
      {"/usr/bin/cat \"Informe.XLSX\"",
       "No se puede leer este archivo binario con comandos de texto. Usa excel_read para leer y excel_edit para "
       "modificar. Cárgalas con: search_tools(query=\"excel\")"},
      {"head -n 5 data.csv", std::nullopt},
      {"type /s report.pdf",
       "No se puede leer este archivo binario con comandos de texto. Usa pdf_read para leer. Para PDFs escaneados "
       "usa pdf_ocr. Cárgalas con: search_tools(query=\"pdf\")"},
      {"C:\\tools\\TAIL 'song.mp3'",
       "No se puede leer este archivo binario con comandos de texto. Archivo multimedia. No se puede leer como "
       "texto"},
      {"cat /lib/x.so", "No se puede leer este archivo binario con comandos de texto. Archivo binario ejecutable. "
                        "No se puede leer como texto"},
      {"file photo.png", std::nullopt},
      {"catalog photo.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_shell_command(c.command), c.refusal) << c.command;
}

// The touch comes before the blocked part. Had the shell been started at all, the marker would
// exist, so its absence shows that the whole command is refused up front.
TEST(ShellChecks, RefusedCommandStartsNothing) {
  testing::TempHome dir;
  const fs::path marker = dir.root() / "ran";
  const auto answer = run("touch '" + marker.string() + "'; shutdown -h now");
  EXPECT_EQ(answer["error"], true);
  EXPECT_FALSE(fs::exists(marker));
}

// Exactly 50000 bytes pass untouched and one more brings the cut; the notice is added on top of
// the limit. The euro sign takes three bytes, and 50000 is not a multiple of three, so the cut
// falls back to 16666 whole signs, 49998 bytes.
TEST(ShellOutput, CutsAtCharacterBoundary) {
  EXPECT_EQ(truncate_shell_output(std::string(50000, 'a')), std::string(50000, 'a'));
  const std::string cut = truncate_shell_output(std::string(50001, 'a'));
  EXPECT_EQ(cut, std::string(50000, 'a') + "\n\n... [output truncated at 50000 bytes]");
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "€";
  const std::string shaped = truncate_shell_output(euros);
  EXPECT_EQ(shaped.substr(0, 49998), euros.substr(0, 49998));
  EXPECT_EQ(shaped.substr(49998), "\n\n... [output truncated at 50000 bytes]");
}

TEST(ShellRun, AnswersOutputsAndExitStatus) {
  testing::TempHome home;
  fs::create_directories(home.home() / "proj");
  const fs::path plain = home.root() / "plain.txt";
  std::ofstream(plain) << "x";
  // A non-zero exit status is a normal answer, not an error, and the two streams stay apart.
  const auto ok = run("printf out; printf err >&2; exit 3");
  EXPECT_EQ(core::json::dump(ok, -1), R"({"exit_code":3,"stderr":"err","stdout":"out","timed_out":false})");
  EXPECT_EQ(run("pwd", "~/proj")["stdout"], (home.home() / "proj").string() + "\n");
  EXPECT_EQ(run("pwd", "~")["stdout"], home.home().string() + "\n");
  EXPECT_EQ(run("pwd", "~\\proj")["stdout"], (home.home() / "proj").string() + "\n");
  // Only a bare "~" or one followed by a slash or backslash is replaced by the home directory.
  // "~nobody" is taken as it stands and reported unchanged as missing.
  EXPECT_EQ(run("pwd", "~nobody")["message"], "Working directory does not exist: ~nobody");
  EXPECT_EQ(run("pwd", plain.string())["message"],
            "Path is not a directory: " + plain.string());
  // $$ is the shell's own pid. A shell killed by a signal has no exit status, so the field is null
  // and not a made-up number.
  EXPECT_TRUE(run("kill -9 $$")["exit_code"].is_null());
  // The untrimmed command reaches sh.
  EXPECT_EQ(run("  echo ' a '  ")["stdout"], " a \n");
}

// The shell's own /proc environ holds none of the program's settings.
TEST(ShellRun, TheShellsEnvironHoldsNoSettingOfTheProgram) {
  testing::ScopedEnv header("VELMOR_UPDATE_MANIFEST_HEADER", "Authorization: Bearer ficha-inventada");
  testing::ScopedEnv shared("PRUEBA_COMPARTIDA", "visible");
  // /proc/PID/environ shows the block the shell was started with, and a later unset inside the
  // shell would not change it. The settings must therefore be left out before the shell is
  // executed. The entries there end in NUL bytes, which tr turns into lines.
  const std::string listed = run("tr '\\0' '\\n' < /proc/$$/environ")["stdout"];
  // The shared variable must still arrive. Without this check an empty listing would let the next
  // expectation pass for no reason.
  EXPECT_NE(listed.find("PRUEBA_COMPARTIDA=visible\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("VELMOR_"), std::string::npos) << listed;
}

TEST(ShellRun, ChildEnvironment) {
  testing::ScopedEnv own("VELMOR_TEST_SECRET", "s3cret");
  testing::TempHome dir;
  // The state shares this slot, so a runtime put into it later is picked up by the next call
  // without building a new state. While the slot is empty, the shell gets no Python variables.
  auto slot = std::make_shared<python_runtime::PythonRuntimeSlot>();
  const ShellServerState state{slot};
  EXPECT_EQ(run("echo \"[$VELMOR_TEST_SECRET]\"", std::nullopt, std::nullopt, state)["stdout"], "[]\n");
  EXPECT_EQ(run("echo \"[$MPLBACKEND]\"", std::nullopt, std::nullopt, state)["stdout"], "[]\n");
  fs::create_directories(dir.root() / "venv" / "bin");
  // The interpreter's path decides all three values: its directory goes in front of PATH, the
  // directory above that becomes VIRTUAL_ENV, and MPLBACKEND is set to Agg. No interpreter file is
  // created, because only the path is used here.
  slot->put(std::make_shared<python_runtime::PythonRuntime>(
      python_runtime::PythonRuntime{dir.root() / "venv" / "bin" / "python", dir.root() / "scripts"}));
  const std::string bin = (dir.root() / "venv" / "bin").string();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_EQ(run("echo \"$PATH|$VIRTUAL_ENV|$MPLBACKEND\"", std::nullopt, std::nullopt, state)["stdout"],
            bin + ":" + path + "|" + (dir.root() / "venv").string() + "|Agg\n");
}

TEST(ShellRun, TimeLimitKillsTheWholeGroup) {
  testing::TempHome dir;
  const fs::path pid_file = dir.root() / "pid";
  // A non-interactive sh leaves background jobs in its own process group, so the sleep can be
  // reached by killing the group. The wait keeps the shell running until the one-second limit
  // strikes; killing the shell alone would leave the sleep behind.
  const auto answer = run("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", std::nullopt, 1);
  EXPECT_EQ(answer["message"], "Command timed out after 1 seconds");
  const pid_t background = std::stoi(read_text(pid_file));
  EXPECT_TRUE(gone_soon(background));
}

TEST(ShellRun, DetachedDescendantHoldingStdoutDoesNotHoldTheCall) {
  testing::TempHome dir;
  const fs::path pid_file = dir.root() / "pid";
  // setsid puts the sleep in a session of its own, outside the shell's group, while it still holds
  // the write end of stdout. The output then doesn't end when the shell exits, and a call that
  // waited for that end would be held up by the sleep.
  const auto answer = run("setsid sleep 30 & echo $! > '" + pid_file.string() + "'; echo started");
  // The detached sleep belongs to no group that the tool kills, so the test ends it itself and
  // leaves no process behind.
  const pid_t detached = std::stoi(read_text(pid_file));
  ::kill(detached, SIGKILL);
  EXPECT_EQ(answer["stdout"], "started\n");
  EXPECT_EQ(answer["exit_code"], 0);
}

// The same cut as above, now through a real run: 60000 bytes come out of the pipe and the answer
// must still end on a whole character, or it would not be valid UTF-8.
TEST(ShellRun, LongMultiByteOutputIsCut) {
  const auto answer = run("awk 'BEGIN { for (i = 0; i < 20000; i++) printf \"€\" }'");
  const std::string out = answer["stdout"];
  EXPECT_TRUE(out.ends_with("€\n\n... [output truncated at 50000 bytes]"));
  EXPECT_EQ(out.size(), 49998 + std::string("\n\n... [output truncated at 50000 bytes]").size());
  EXPECT_TRUE(core::is_valid_utf8(out));
}

TEST(ShellServer, DefinitionAndArgumentErrors) {
  // A null runtime slot is accepted, both for listing the definitions and for running a command. A
  // missing argument comes back as an answer with a message, not as an exception.
  auto server = make_shell_server(nullptr);
  golden::expect_golden_definitions(*server, fs::path(VELMOR_GOLDEN_DIR) / "shellexec.json");
  const auto missing = core::json::parse(server->call_tool("shell_exec", {{"working_dir", "/"}}, {}));
  EXPECT_EQ((*missing)["message"], "missing field `command`");
  const auto ran = core::json::parse(server->call_tool("shell_exec", {{"command", "echo hi"}}, {}));
  EXPECT_EQ((*ran)["stdout"], "hi\n");
}

}  // namespace
}  // namespace velmor::mcp_servers::shellexec

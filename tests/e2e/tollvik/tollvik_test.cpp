// The administrator's tool as an administrator meets it: the real tollvik binary in a private
// TLM_ROOT, its output, exit code and the files it leaves, and the real daemon following them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemonFixture.h"

namespace telemetry::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kTool = TOLLVIK_PATH;
constexpr uid_t kNobody = 65534;

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::optional<uid_t> uid;           // run as this user (and group nogroup)
  std::optional<rlim_t> maxFileSize;  // RLIMIT_FSIZE of the tool
  std::string program = kTool;
  // Given to the tool as TOLLVIK_TEST_TAG, which the fake launchctl writes down: the restart
  // that a run started carries it.
  std::string tag;
  // Descriptors 0, 1 and 2 closed, as a parent that closed them before exec leaves them (then
  // there is no output to collect).
  bool standardClosed = false;
  // Called with the standard error read so far each time more of it comes, while the tool runs.
  std::function<void(const std::string&)> onError;
};

ToolOptions Tagged(const std::string& tag) {
  ToolOptions options;
  options.tag = tag;
  return options;
}

ToolOptions SizeLimited(rlim_t bytes, const std::string& tag = "") {
  ToolOptions options = Tagged(tag);
  options.maxFileSize = bytes;
  return options;
}

ToolOptions AsUser(uid_t uid, const std::string& program) {
  ToolOptions options;
  options.uid = uid;
  options.program = program;
  return options;
}

extern "C" char** environ;

// Runs the tool with `arguments` and the test's environment (TLM_ROOT included), collecting
// its standard output and error apart; every wait is bounded.
ToolRun RunTool(const std::vector<std::string>& arguments, const ToolOptions& options = {}) {
  std::vector<std::string> texts = {options.program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  // The environment is made before fork: the child only calls what is safe after it.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("TOLLVIK_TEST_TAG=", 0) != 0) {
      variables.emplace_back(*entry);
    }
  }
  variables.push_back("TOLLVIK_TEST_TAG=" + options.tag);
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return {};
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.standardClosed) {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        ::close(fd);
      }
    } else {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
    }
    if (options.maxFileSize) {
      const rlimit limit{*options.maxFileSize, *options.maxFileSize};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(*options.uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ToolRun run;
  const auto deadline = started + 30s;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(got));
          if (i == 1 && options.onError) {
            options.onError(run.err);
          }
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(1ms);
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Every name in `folder`, and each regular file's content.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(folder)) {
    return entries;
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    entries[name] = entry.is_regular_file() && !entry.is_symlink() ? ReadFile(entry.path()) : "?";
  }
  return entries;
}

// The names in `folder`.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& [name, content] : Snapshot(folder)) {
    names.insert(name);
  }
  return names;
}

const char* const kLegacySettings = R"({
  "Serilog": {
    "MinimumLevel": {"Default": "Information"},
    "WriteTo": [{"Name": "File", "Args": {"path": "/var/log/legacy.log"}}]
  }
})";

class TollvikTest : public DaemonTest {
 protected:
  std::string ConfigPath() const { return m_root.Under("/etc/quillane/kv7orsk/config/config.ini"); }
  std::string VasqPath() const { return m_root.Under("/etc/quillane/kv7orsk/vasq/vasq.ini"); }
  std::string LegacyPath() const {
    return m_root.Under(
        "/Library/Application Support/Quillane/Vasq/vasq/LegacyVasq.app/Contents/MacOS/"
        "appsettings.json");
  }
  std::string Folder(const std::string& path) const {
    return fs::path(path).parent_path().string();
  }
  toml::table Config() const { return toml::parse(ReadFile(ConfigPath())); }
  toml::table Vasq() const { return toml::parse(ReadFile(VasqPath())); }
  json Legacy() const { return json::parse(ReadFile(LegacyPath())); }

  // A fake launchctl that writes one line per run: its arguments, the time and the tag of the
  // tool's run that started it.
  void InstallLaunchctl() {
    WriteScript(m_root.Under("/bin/launchctl"),
                "echo \"$1 $2 $(date +%s.%N) $TOLLVIK_TEST_TAG\" >> '" + RecordPath() + "'\n");
  }
  std::string RecordPath() const { return m_root.Path() + "/launchctl.log"; }
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(RecordPath()));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  // Waits, bounded, until the restart started by the run tagged `tag` has loaded the job again,
  // and checks it: unload, at least a second, load, both of the legacy job. Every restart that
  // an earlier run started would have unloaded the job at once, long before this one's load, so
  // the record then holds all there is. Returns the tags of the other lines.
  std::vector<std::string> ExpectOneRestart(const std::string& tag) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto loaded = [&] {
      for (const auto& line : Record()) {
        if (line.rfind("load ", 0) == 0 && line.ends_with(" " + tag)) {
          return true;
        }
      }
      return false;
    };
    while (!loaded() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string job = m_root.Under("/Library/LaunchDaemons/com.kv7.vasqd.plist");
    std::vector<std::string> words;
    std::vector<double> times;
    std::vector<std::string> others;
    for (const auto& line : Record()) {
      std::istringstream in(line);
      std::string word, path, lineTag;
      double time = 0;
      in >> word >> path >> time >> lineTag;
      if (lineTag != tag) {
        others.push_back(lineTag);
        continue;
      }
      EXPECT_EQ(path, job);
      words.push_back(word);
      times.push_back(time);
    }
    EXPECT_EQ(words, (std::vector<std::string>{"unload", "load"})) << ReadFile(RecordPath());
    if (times.size() == 2) {
      EXPECT_GE(times[1] - times[0], 1.0);
    }
    return others;
  }
};

TEST_F(TollvikTest, CommandsChangeTheDaemonsFilesAndSayWhatTheyDid) {
  WriteFile(ConfigPath(), "# kept keys, lost comments\n[Log]\nLogName = \"kv7orsk\"\n");
  struct Step {
    std::vector<std::string> arguments;
    std::string output;
    int exitCode;
  };
  const Step steps[] = {
      {{"-setLogLevel", "Debug", "-getLogLevel"},
       "Successfully set log level to Debug\nLog level: Debug\n\n", 0},
      {{"-setSessionLogConfiguration", "maxLogFiles", "7", "-getSessionLogLevel"},
       "Successfully set session log configuration for maxLogFiles to 7\n"
       "Session log level: Error\n\n",
       0},
      {{"-setLogConfiguration", "maxTraceLogSize", "51"},
       "Input a valid integer [1..50] for maxTraceLogSize\n\n", 1},
      {{"-getVASQDisabled"}, "VASQ local disablement config: not configured\n\n", 0},
      {{"-setVASQDisabled", "TRUE"}, "Successfully set VASQ disablement config to TRUE\n\n", 0},
      {{"-setEventDisabled", "true", "net_event", "lan_gw_latency"},
       "Successfully set net_event/lan_gw_latency status to Disabled.\n\n", 0},
      {{"-setEventDisabled", "TRUE", "net_event", "wan_dns_latency"},
       "Invalid value: TRUE, valid disabled values are: true/false.\n", 1},
      {{"-getVASQDisabled"}, "VASQ local disablement config: true\n\n", 0},
      {{"-resetAllSessionLogSettings"}, "Successfully reset all session log settings\n\n", 0},
      {{"-getloglevel"}, "Unknown argument: -getloglevel\n\n", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.arguments));
    const ToolRun run = RunTool(step.arguments);
    EXPECT_EQ(run.out, step.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, step.exitCode);
  }
  EXPECT_EQ(Config(), toml::parse("[Log]\nLogName = \"kv7orsk\"\nLogLevel = \"Debug\"\n"
                                  "[SessionLog]\nLogLevel = \"Error\"\nMaxFileSize = 1\n"
                                  "MaxTraceLogSize = 5\nMaxNumFiles = 5\n"));
  EXPECT_EQ(Vasq(), toml::parse("Disabled = true\n[net_event.lan_gw_latency]\nDisabled = true\n"));
  // Both end with their last line's end, as text files do.
  EXPECT_TRUE(ReadFile(ConfigPath()).ends_with("\n")) << ReadFile(ConfigPath());
  EXPECT_TRUE(ReadFile(VasqPath()).ends_with("\n")) << ReadFile(VasqPath());
  // vasq.ini and the folders it needed were made with their modes; only the files are left.
  EXPECT_EQ(fs::status(VasqPath()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(Folder(VasqPath())).permissions(), fs::perms(0755));
  EXPECT_EQ(Names(Folder(VasqPath())), std::set<std::string>{"vasq.ini"});
  EXPECT_EQ(Names(Folder(ConfigPath())), std::set<std::string>{"config.ini"});
}

// Started with descriptors 0, 1 and 2 closed, the files it opens do not become its output: the
// settings change and nothing the tool says ends up in them.
TEST_F(TollvikTest, WithItsDescriptorsClosedItChangesOnlyTheSettings) {
  WriteFile(ConfigPath(), "[Log]\nLogLevel = \"Info\"\n");
  ToolOptions closed;
  closed.standardClosed = true;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-setLogLevel", "Debug", "-getLogLevel"},
        {"-setVASQDisabled", "true"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(RunTool(arguments, closed).exitCode, 0);
  }
  EXPECT_EQ(Config(), toml::parse("[Log]\nLogLevel = \"Debug\"\n"));
  EXPECT_EQ(Vasq(), toml::parse("Disabled = true\n"));
}

TEST_F(TollvikTest, HelpAndCollectLogRunAloneAndSucceed) {
  const ToolRun bare = RunTool({});
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(bare.out.rfind("OVERVIEW: tollvik 1.0.0\n"
                           "The tool for telemetry service, MUST run as admin/root\n\n"
                           "OPTIONS:\n"
                           "-help                         \tDisplay help information for the tool\n",
                           0),
            0u)
      << bare.out;
  EXPECT_EQ(bare.out.find("USAGE:"), std::string::npos);
  const ToolRun help = RunTool({"-getLogLevel", "-help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, bare.out);

  // The script runs with bash; what it says reaches standard error.
  const std::string script =
      m_root.Under("/Library/Application Support/Quillane/Sorrelhaven/kv7orsk/collectLogs.sh");
  WriteFile(script, "echo collected $#\necho warned >&2\n", 0755);
  const ToolRun collect = RunTool({"-setLogLevel", "Debug", "-collectLog"});
  EXPECT_EQ(collect.exitCode, 0);
  EXPECT_EQ(collect.out, "\n");
  EXPECT_NE(collect.err.find("collected 0\n"), std::string::npos) << collect.err;
  EXPECT_NE(collect.err.find("warned\n"), std::string::npos) << collect.err;
  // What the script says reaches standard error while it runs: it goes on only once the tool's
  // standard error has shown its first line (or gives up after 20 seconds).
  const std::string seen = m_root.Path() + "/seen";
  WriteFile(script,
            "echo working\ni=0\nwhile [ ! -e '" + seen + "' ] && [ $i -lt 2000 ]; do sleep 0.01; "
            "i=$((i+1)); done\n[ -e '" + seen + "' ] && echo done || echo unseen\n",
            0755);
  ToolOptions watched;
  watched.onError = [&](const std::string& err) {
    if (err.find("working\n") != std::string::npos) {
      WriteFile(seen, "");
    }
  };
  const ToolRun streamed = RunTool({"-collectLog"}, watched);
  EXPECT_EQ(streamed.exitCode, 0);
  EXPECT_EQ(streamed.err, "working\ndone\n");
  // A script somebody else could have changed is not run.
  ::chmod(script.c_str(), 0777);
  const ToolRun refused = RunTool({"-collectLog"});
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out, "\n");
  EXPECT_EQ(refused.err, "Not running the log collection script " + script +
                             ": it does not belong to root or may be written by others\n");
}

TEST_F(TollvikTest, HostileFilesFailTheCommandAndStayAsTheyWere) {
  InstallLaunchctl();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> arguments;
    std::string output;
    ToolOptions options;
  };
  const Case cases[] = {
      {"config.ini that does not parse", [&] { WriteFile(ConfigPath(), "[Log\nLogLevel = 1\n"); },
       {"-setLogLevel", "Debug"}, "Set log level to Debug failed\n\n", {}},
      {"vasq.ini that is a fifo",
       [&] {
         MakeFolders(Folder(VasqPath()));
         ASSERT_EQ(::mkfifo(VasqPath().c_str(), 0644), 0);
       },
       {"-setVASQDisabled", "true"}, "Set VASQ local config failed\n\n", {}},
      // The legacy file cannot be replaced either: no restart may follow.
      {"a full file system for config.ini",
       [&] {
         WriteFile(ConfigPath(), "[Log]\nLogLevel = \"Info\"\n", 0600);
         WriteFile(LegacyPath(), kLegacySettings);
       },
       {"-setLogConfiguration", "maxLogFiles", "3"},
       "Set log configuration for maxLogFiles to 3 failed\n\n", SizeLimited(8, "full")},
      {"a full file system for a new vasq.ini", [] {},
       {"-setEventDisabled", "false", "net_event", "lan_gw_latency"},
       "SetEventDisabled for net_event/lan_gw_latency failed.\n\n", SizeLimited(8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root.Under("/etc"));
    fs::remove_all(m_root.Under("/Library"));
    c.make();
    const auto config = Snapshot(Folder(ConfigPath()));
    const auto vasq = Snapshot(Folder(VasqPath()));
    const auto legacy = Snapshot(Folder(LegacyPath()));
    const ToolRun run = RunTool(c.arguments, c.options);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.exitCode, 1);
    // Byte for byte as they were, and no temporary or lock file left.
    EXPECT_EQ(Snapshot(Folder(ConfigPath())), config);
    EXPECT_EQ(Snapshot(Folder(VasqPath())), vasq);
    EXPECT_EQ(Snapshot(Folder(LegacyPath())), legacy);
  }
  EXPECT_TRUE(fs::exists(m_root.Under("/etc/quillane/kv7orsk/vasq")));
  EXPECT_FALSE(fs::exists(VasqPath()));
  // A change that succeeds restarts; the failed one above did not.
  WriteFile(ConfigPath(), "");
  WriteFile(LegacyPath(), kLegacySettings);
  ASSERT_EQ(RunTool({"-setLogLevel", "Error"}, Tagged("good")).exitCode, 0);
  EXPECT_EQ(ExpectOneRestart("good"), std::vector<std::string>{});
}

TEST_F(TollvikTest, ALegacyFileThatIsNotPlainJsonIsLeftAloneAndNotRestarted) {
  InstallLaunchctl();
  WriteFile(ConfigPath(), "");
  const std::string target = m_root.Path() + "/target.json";
  WriteFile(target, kLegacySettings);
  const std::string commented = std::string("// hand-edited\n") + kLegacySettings;
  for (const std::string kind : {"comments", "link"}) {
    SCOPED_TRACE(kind);
    fs::remove(LegacyPath());
    if (kind == "link") {
      fs::create_symlink(target, LegacyPath());
    } else {
      WriteFile(LegacyPath(), commented);
    }
    // The daemon's change succeeds; the legacy product's failure is not reported.
    const ToolRun run = RunTool({"-setLogLevel", "Trace"}, Tagged(kind));
    EXPECT_EQ(run.out, "Successfully set log level to Trace\n\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFile(target), kLegacySettings);
    if (kind == "link") {
      EXPECT_TRUE(fs::is_symlink(LegacyPath()));
    } else {
      EXPECT_EQ(ReadFile(LegacyPath()), commented);
    }
  }
  EXPECT_EQ(Config(), toml::parse("[Log]\nLogLevel = \"Trace\"\n"));
  // Now a plain file: the one restart recorded is this one's.
  fs::remove(LegacyPath());
  WriteFile(LegacyPath(), kLegacySettings);
  ASSERT_EQ(RunTool({"-setLogLevel", "Trace"}, Tagged("plain")).exitCode, 0);
  EXPECT_EQ(Legacy()["Serilog"]["MinimumLevel"]["Default"], "Verbose");
  EXPECT_EQ(ExpectOneRestart("plain"), std::vector<std::string>{});
}

TEST_F(TollvikTest, TheLegacyDaemonIsRestartedDetachedOncePerChange) {
  InstallLaunchctl();
  WriteFile(ConfigPath(), "");
  WriteFile(LegacyPath(), kLegacySettings);
  // Resetting everything changes the legacy file three times and restarts once.
  const ToolRun reset = RunTool({"-resetAllLogSettings"}, Tagged("reset"));
  EXPECT_EQ(reset.out, "Successfully reset all log settings\n\n");
  EXPECT_EQ(reset.exitCode, 0);
  // The tool does not wait for the restart, and the restart holds none of its output: when the
  // run has ended, the job has not been loaded again yet.
  for (const auto& line : Record()) {
    EXPECT_NE(line.rfind("load ", 0), 0u) << line;
  }
  EXPECT_EQ(Legacy(), json::parse(R"({"Serilog": {
      "MinimumLevel": {"Default": "Information"},
      "WriteTo": [{"Name": "File", "Args": {"path": "/var/log/legacy.log",
                   "fileSizeLimitBytes": 10485760, "retainedFileCountLimit": 10}}]}})"));
  EXPECT_EQ(ExpectOneRestart("reset"), std::vector<std::string>{});
  // The bundle's folder holds what it held: the settings file, changed, and nothing beside it.
  EXPECT_EQ(Names(Folder(LegacyPath())), std::set<std::string>{"appsettings.json"});
  EXPECT_EQ(Names(Folder(ConfigPath())), std::set<std::string>{"config.ini"});
  // A session command changes the legacy product's one log too.
  ASSERT_EQ(RunTool({"-setSessionLogLevel", "Trace"}, Tagged("session")).exitCode, 0);
  EXPECT_EQ(Legacy()["Serilog"]["MinimumLevel"]["Default"], "Verbose");
  EXPECT_EQ(ExpectOneRestart("session"), (std::vector<std::string>{"reset", "reset"}));
}

TEST_F(TollvikTest, AsAnotherUserItRefusesBeforeOpeningAnything) {
  // Everything is open to everybody, so an attempt to open a file would succeed and show.
  WriteFile(ConfigPath(), "[Log]\nLogLevel = \"Info\"\n", 0666);
  WriteFile(VasqPath(), "Disabled = false\n", 0666);
  WriteFile(LegacyPath(), kLegacySettings, 0666);
  const std::string tool = m_root.Path() + "/tool/tollvik";
  fs::create_directories(fs::path(tool).parent_path());
  fs::copy_file(kTool, tool);
  for (const std::string& path : {m_root.Path(), m_root.Path() + "/tool", Folder(ConfigPath()),
                                  Folder(VasqPath()), Folder(LegacyPath())}) {
    ::chmod(path.c_str(), 0777);
  }
  for (fs::path path = Folder(LegacyPath()); path != m_root.Path(); path = path.parent_path()) {
    ::chmod(path.c_str(), 0777);
  }
  for (fs::path path = Folder(ConfigPath()); path != m_root.Path(); path = path.parent_path()) {
    ::chmod(path.c_str(), 0777);
  }
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& folder : {Folder(ConfigPath()), Folder(VasqPath()), Folder(LegacyPath())}) {
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ALL_EVENTS), 0) << folder;
  }
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-setLogLevel", "Debug"}, {"-getVASQDisabled"}, {"-help"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ToolRun run = RunTool(arguments, AsUser(kNobody, tool));
    EXPECT_EQ(run.out, "This tool should run as root\n");
    EXPECT_EQ(run.exitCode, 1);
  }
  // Any other process that walks the machine's folders (a search or a clean-up of /tmp) opens
  // and reads the watched folders themselves; what the tool would show is an event on a file
  // in them, or a change of a folder.
  constexpr uint32_t kFolderRead = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_ISDIR;
  std::vector<std::string> seen;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof(events))) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 && (event->mask & ~kFolderRead) == 0) {
        continue;
      }
      std::ostringstream text;
      text << "mask 0x" << std::hex << event->mask << " " << (event->len ? event->name : "");
      seen.push_back(text.str());
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{}) << "a settings folder saw an event";
  ::close(watch);
  EXPECT_EQ(toml::parse(ReadFile(ConfigPath())), toml::parse("[Log]\nLogLevel = \"Info\"\n"));
}

// Waits, bounded, until the log files hold a line with all of `parts`.
bool LogHasLine(const std::vector<fs::path>& files, const std::vector<std::string>& parts) {
  for (const auto& file : files) {
    for (const auto& line : ReadLines(file)) {
      bool all = true;
      for (const auto& part : parts) {
        all = all && line.find(part) != std::string::npos;
      }
      if (all) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(TollvikTest, TheRunningDaemonFollowsTheToolsChanges) {
  WriteFile(ConfigPath(), "[Log]\nLogLevel = \"Info\"\n");
  // The folder of vasq.ini is there, so the daemon watches it from the start (while a folder
  // is missing it only looks again every 30 seconds).
  MakeFolders(Folder(VasqPath()));
  ChildProcess daemon(kDaemon, {}, Environment());
  ASSERT_TRUE(daemon.WaitForOutput("Started TlmApp")) << daemon.Output();
  const std::string reloaded = "Settings config re-loaded, file: " + ConfigPath();

  ASSERT_EQ(RunTool({"-setLogLevel", "Debug"}).exitCode, 0);
  ASSERT_TRUE(WaitForLines(daemon, reloaded, 1)) << daemon.Output();
  // The next reload is logged at the new level: its dump of the keys is a debug line.
  ASSERT_EQ(RunTool({"-setLogConfiguration", "maxLogFiles", "9"}).exitCode, 0);
  ASSERT_TRUE(WaitForLines(daemon, reloaded, 2)) << daemon.Output();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!LogHasLine(LogFiles(), {" debug ", "Log/MaxNumFiles = 9"}) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(LogHasLine(LogFiles(), {" debug ", "Log/MaxNumFiles = 9"})) << daemon.Output();

  ASSERT_EQ(RunTool({"-setVASQDisabled", "true"}).exitCode, 0);
  EXPECT_TRUE(WaitForLines(daemon, "Notify disablement change to disabled.", 1)) << daemon.Output();

  // Many changes in a row, from several tools at once: the daemon never reads a part of a file.
  constexpr int kTools = 4;
  constexpr int kChangesEach = 50;
  std::vector<std::thread> tools;
  for (int t = 0; t < kTools; ++t) {
    tools.emplace_back([&, t] {
      for (int i = 0; i < kChangesEach; ++i) {
        EXPECT_EQ(RunTool({"-setLogLevel", (t + i) % 2 == 0 ? "Trace" : "Debug"}).exitCode, 0)
            << t << " " << i;
      }
    });
  }
  for (std::thread& tool : tools) {
    tool.join();
  }
  ASSERT_EQ(RunTool({"-setLogConfiguration", "maxLogFiles", "8"}).exitCode, 0);
  const auto settled = std::chrono::steady_clock::now() + 30s;
  while (!LogHasLine(LogFiles(), {"Log/MaxNumFiles = 8"}) &&
         std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(LogHasLine(LogFiles(), {"Log/MaxNumFiles = 8"}));
  for (const auto& line : daemon.OutputLines()) {
    if (line.find(ConfigPath()) != std::string::npos) {
      EXPECT_NE(line.find("Settings config "), std::string::npos) << line;
      EXPECT_EQ(line.find("config lost"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(LogHasLine(LogFiles(), {" error ", ConfigPath()}));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace telemetry::testing

#include "testSupport/hostileUser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace telemetry::testing {

namespace {

std::vector<std::string> AsUser(const std::string& program,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> line = {"--reuid=" + std::to_string(HostileUser::kUid),
                                   "--regid=" + std::to_string(HostileUser::kGid),
                                   "--clear-groups", "--", program};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

// The text as one word of a shell command.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The executable that the process `pid` runs, or empty text.
std::string ExecutableOf(pid_t pid) {
  char path[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace

HostileUser::HostileUser(const std::string& root) : m_home(root + "/home/hostile") {
  if (::chmod(root.c_str(), 0711) != 0) {
    throw std::runtime_error("chmod " + root);
  }
  MakeFolders(m_home, 0755);
  if (::chown(m_home.c_str(), kUid, kGid) != 0) {
    throw std::runtime_error("chown " + m_home);
  }
}

HostileUser::~HostileUser() = default;

std::optional<int> HostileUser::RunAs(const std::string& script, std::string* output) const {
  ChildProcess shell(kSetpriv,
                     AsUser("/bin/sh", {"-c", "cd " + Quoted(m_home) + " && " + script}));
  const std::optional<int> status = shell.Wait(std::chrono::seconds(60));
  if (output != nullptr) {
    *output = shell.Output();
  }
  return status;
}

std::unique_ptr<ChildProcess> HostileUser::StartAs(const std::string& program,
                                                   const std::vector<std::string>& arguments) const {
  return std::make_unique<ChildProcess>(kSetpriv, AsUser(program, arguments));
}

std::string HostileUser::PlantBundle(const std::string& folder, const std::string& name,
                                     const std::string& plist) const {
  const std::string bundle = folder + "/" + name + ".app";
  const std::string executable = bundle + "/Contents/MacOS/" + name;
  std::string output;
  const std::optional<int> status =
      RunAs("mkdir -p " + Quoted(bundle + "/Contents/MacOS") + " && cp /bin/sleep " +
                Quoted(executable) + " && cd " + Quoted(bundle) + " && " + plist,
            &output);
  if (status != 0) {
    throw std::runtime_error("planting " + bundle + " failed: " + output);
  }
  return m_home + "/" + executable;
}

std::vector<std::string> HostileUser::RunHostileBundles() {
  const std::vector<std::string> executables = {
      PlantBundle("Applications", "Fifo", "mkfifo Contents/Info.plist"),
      PlantBundle("Applications", "Zero", "ln -s /dev/zero Contents/Info.plist"),
      PlantBundle("Applications", "Huge", "truncate -s 2G Contents/Info.plist"),
  };
  for (const std::string& executable : executables) {
    m_running.push_back(StartAs(executable, {"600"}));
    ChildProcess& program = *m_running.back();
    if (!WaitFor([&] { return ExecutableOf(program.Pid()) == executable; })) {
      throw std::runtime_error(executable + " does not run: " + program.Output());
    }
  }
  return executables;
}

void HostileUser::PlantHostileReports(const std::string& root,
                                      const std::string& machineReports) const {
  WriteFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nhostile:x:" +
                                      std::to_string(kPersonUid) + ":" + std::to_string(kPersonUid) +
                                      "::" + m_home + ":/bin/sh\n");
  const std::string script =
      "set -e\n"
      "mkdir -p Library/Logs/DiagnosticReports Applications/Mine.app/Contents\n"
      "printf '<plist><dict/></plist>' > Applications/Mine.app/Contents/Info.plist\n"
      "odd=\"Applications/$(printf '\\377').app\"\n"
      "mkdir -p \"$odd/Contents\"\n"
      "printf '<plist><dict/></plist>' > \"$odd/Contents/Info.plist\"\n"
      "cd Library/Logs/DiagnosticReports\n"
      "ln -s " + Quoted(machineReports) + " Retired\n"
      "printf 'Path: /opt/odd\\nDuration: 1s\\n' > \"$(printf '\\377').hang\"\n"
      "seq -w 1 " + std::to_string(kFloodReports) + " | while read -r i; do\n"
      "  printf 'Path: /opt/flood/%s\\n' \"$i\" > \"flood-$i.crash\"\n"
      "done\n"
      "head -c 300000 /dev/zero | tr '\\0' '.' | sed 's/.../{x}/g' > flood.ips\n"
      "touch -d '5 minutes ago' ../age\n"
      "find . -type f -exec touch -r ../age {} +\n"
      "touch -d '4 minutes ago' flood.ips\n";
  std::string output;
  if (RunAs(script, &output) != 0) {
    throw std::runtime_error("planting the reports failed: " + output);
  }
}

}  // namespace telemetry::testing

// The program end to end where a field engineer used to lose minutes: a
// silent station within --timeout, a line that carries only noise, ports that
// are no serial line, a device only root may open, the waiting line on a
// terminal, the line options in every job's help, kiv ports and kiv scan, and
// kivsim's log off its standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "CliEmbeddedStation.h"
#include "Station.h"
#include "ToolProcess.h"

namespace {

namespace fs = std::filesystem;
using kivtest::RunTool;
using kivtest::ToolProcess;
using kivtest::ToolResult;
using Clock = std::chrono::steady_clock;

const std::string kItem = kivcli::DemoContent::Items()[0];

std::vector<std::string> Kiv(std::vector<std::string> args) {
  std::vector<std::string> all = {KIV_TOOL_PATH, "--timing", "idleSleep=5"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string Describe(const ToolResult& r) {
  return "exit " + std::to_string(r.exitStatus) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "kivfield-" + std::to_string(getpid()) + "-" + name;
}

// A pseudo-terminal whose other side answers every write with bytes that start
// no frame, as a station at another baud rate looks.
class NoisyLine {
 public:
  NoisyLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    // Held open, so that the master side never sees a hang-up between opens.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NoisyLine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  void Serve() {
    const uint8_t noise[] = {0x00, 0xFF, 0x3C, 0x7A, 0x01};
    while (!stop_) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 20) <= 0 || (fd.revents & POLLIN) == 0) continue;
      uint8_t buffer[256];
      if (read(master_, buffer, sizeof buffer) > 0) {
        [[maybe_unused]] const ssize_t n = write(master_, noise, sizeof noise);
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the tool with standard output and error on a pseudo-terminal (both
// read as one), with `env` set for it; kills it after timeoutMs.
ToolResult RunOnTerminal(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         int timeoutMs = 20000) {
  ToolResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  // Held open here as well, so that the end of the output is a pause, not a
  // hang-up before the program opened its side.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Everything the child needs is made before the fork: the threads of the
  // stations may hold the allocator's lock at that moment.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || variable.rfind(name + "=", 0) == 0;
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    dup2(null, STDIN_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(null);
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool exited = false;
  while (Clock::now() < end) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 20) > 0 && (fd.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, static_cast<size_t>(n));
        continue;
      }
    }
    // Nothing for 20 ms after the end: all is read.
    if (exited) break;
    exited = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(slave);
  close(master);
  return result;
}

struct Timed {
  ToolResult result;
  long long ms;
};

Timed RunTimed(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  Timed timed{RunTool(args), 0};
  timed.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return timed;
}

// Every failure says why in the tool's own words, once, and a silent or noisy
// station fails within --timeout (it took 10 s whatever --timeout said).
TEST(KivField, FailuresSayWhyWithinTheTimeout) {
  kivsim::Station::Options options;
  options.address = 3;  // the tool asks for station 2
  kivsim::Station silent(options);
  const std::string quiet = silent.OpenPty();
  ASSERT_FALSE(quiet.empty());
  silent.Start();
  NoisyLine noisy;
  ASSERT_FALSE(noisy.Path().empty());
  const std::string file = TempPath("not-a-line");
  std::ofstream(file) << "x";
  const std::string folder = ::testing::TempDir();

  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> err;  // parts of standard error, in order
  } cases[] = {
      {{"--port", quiet, "--timeout", "300", "read", kItem},
       1,
       {"kiv: read: station 2 did not answer; check its address (--station 2), the baud rate",
        "REQUEST_REPEATS (282"}},
      {{"--port", quiet, "--timeout", "300", "ping"},
       1,
       {"kiv: ping: station 2 did not answer; check its address (--station 2)", "and the cable",
        "[result class 1 (FAILED)]"}},
      {{"--port", quiet, "--timeout", "300", "status"},
       1,
       {"kiv: status: station 2 did not answer; check its address", "MAX_POLL_TIMEOUTS (263"}},
      {{"--port", noisy.Path(), "--timeout", "300", "read", kItem},
       1,
       {"kiv: read: station 2 sent no frame, but ", " bytes of noise arrived (--trace shows them)",
        "check the baud rate (--baud 115200) and parity (--parity even) against the station's"}},
      {{"--port", noisy.Path(), "--timeout", "300", "--baud", "9600", "ping"},
       1,
       {"kiv: ping: station 2 sent no frame, but ", "(--baud 9600)"}},
      {{"--port", folder, "ping"},
       1,
       {"kiv: cannot open " + folder +
        " (mapped to COM1): it is a folder, not a device; give the "
        "path of a serial device (kiv ports lists the serial adapters)"}},
      {{"--port", "/dev/null", "ping"},
       2,
       {"kiv: cannot open /dev/null (mapped to COM1): it is a device, but not a serial one: it "
        "takes no line settings (system code 25: ",
        "kiv ports lists the serial adapters"}},
      {{"--port", file, "read", kItem},
       2,
       {"kiv: cannot open " + file, ": it is a file, not a device"}},
  };
  for (const auto& c : cases) {
    const Timed run = RunTimed(Kiv(c.args));
    const ToolResult& r = run.result;
    const std::string what = c.args[1] + " " + c.args.back();
    EXPECT_EQ(r.exitStatus, c.exitStatus) << what << "\n" << Describe(r);
    size_t at = 0;
    for (const auto& part : c.err) {
      at = r.err.find(part, at);
      ASSERT_NE(at, std::string::npos) << what << ": no \"" << part << "\"\n" << Describe(r);
    }
    EXPECT_EQ(r.err.find("Error COM-Port"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Create()"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("kiv: ", 0), 0u) << what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": told once\n" << r.err;
    EXPECT_LT(run.ms, 2000) << what << ": --timeout 300 bounds the wait";
  }
  EXPECT_TRUE(silent.Violations().empty());
  std::remove(file.c_str());
}

// Permission advice follows the device's owner, group and mode: a device only
// root may open must not send the user into the group root.
TEST(KivField, PermissionAdviceFollowsTheDevice) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root to give a device away and setpriv to run as nobody";
  }
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                             "--regid=nogroup", "--clear-groups"};
  {
    // The build tree may lie in a folder only its owner may enter (a clone
    // made in mktemp -d): then nobody cannot even start the tool.
    std::vector<std::string> args = asNobody;
    for (const auto& arg : Kiv({"--version"})) args.push_back(arg);
    if (RunTool(args).exitStatus != 0) {
      GTEST_SKIP() << "the user nobody cannot run the built tool from this folder";
    }
  }
  kivsim::Station station;
  const std::string path = station.OpenPty();
  ASSERT_FALSE(path.empty());
  station.Start();
  struct Case {
    unsigned mode;
    gid_t gid;
    std::vector<std::string> has;
    std::string hasNot;
  } cases[] = {
      {0600,
       0,
       {"system code 13: ", "only 'root' may open it (owner 'root', group 'root', mode 0600)",
        "joining a group would not help"},
       "usermod"},
      {0660,
       20,
       {"the device belongs to the group 'dialout'", "sudo usermod -aG dialout $USER"},
       "usermod -aG root"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chown(path.c_str(), 0, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::vector<std::string> args = asNobody;
    for (const auto& arg : Kiv({"--port", path, "ping"})) args.push_back(arg);
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.exitStatus, 1) << Describe(r);
    for (const auto& part : c.has) EXPECT_NE(r.err.find(part), std::string::npos) << Describe(r);
    EXPECT_EQ(r.err.find(c.hasNot), std::string::npos) << Describe(r);
  }
}

// On a terminal, a station silent for more than a second gets a line that
// counts the wait; it is gone before the failure is told. ASCII under LANG=C.
TEST(KivField, WaitingLineOnATerminal) {
  kivsim::Station::Options options;
  options.address = 3;
  kivsim::Station silent(options);
  const std::string quiet = silent.OpenPty();
  ASSERT_FALSE(quiet.empty());
  silent.Start();
  const ToolResult r = RunOnTerminal(Kiv({"--port", quiet, "--timeout", "1300", "read", kItem}),
                                     {{"LANG", "C"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}});
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  const size_t waiting = r.out.find("kiv: waiting for station 2... 1 s");
  ASSERT_NE(waiting, std::string::npos) << r.out;
  const size_t failure = r.out.find("\rkiv: read: station 2 did not answer", waiting);
  ASSERT_NE(failure, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(waiting, failure - waiting).find('\r'), std::string::npos)
      << "the line is erased first: " << r.out;
  EXPECT_EQ(r.out.find("\xE2\x80\xA6"), std::string::npos) << "no UTF-8 under LANG=C";
}

TEST(KivField, EveryJobSubcommandsHelpListsTheLineOptions) {
  for (const char* command : {"ping", "status", "read", "write", "upload", "download", "start",
                              "stop", "associate", "universal", "de2", "demo", "watch", "scan"}) {
    const ToolResult r = RunTool({KIV_TOOL_PATH, command, "--help"});
    EXPECT_EQ(r.exitStatus, 0) << command << "\n" << Describe(r);
    for (const char* option :
         {"--port", "--baud", "--parity", "--station", "--timeout", "--trace"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << command << " --help: no " << option;
    }
  }
}

// kiv ports against a sysfs and /dev tree whose adapter is a real
// pseudo-terminal with a station behind it: listed with vendor and model
// under its stable name, which --port then takes.
TEST(KivField, PortsListsAdaptersUnderTheirStableNames) {
  kivsim::Station station;
  const std::string pty = station.OpenPty();
  ASSERT_FALSE(pty.empty());
  station.Start();
  const fs::path root = TempPath("tree");
  const fs::path sys = root / "sys", dev = root / "dev";
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
  const fs::path tty = usb / "1-1:1.0/ttyUSB0";
  fs::create_directories(tty);
  const std::pair<const char*, const char*> properties[] = {
      {"idVendor", "067b"},
      {"idProduct", "2303"},
      {"manufacturer", "Prolific Technology Inc."},
      {"product", "USB-Serial Controller"}};
  for (const auto& [name, value] : properties) std::ofstream(usb / name) << value << "\n";
  fs::create_directories(sys / "bus/usb-serial/drivers/pl2303");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/pl2303", tty / "driver");
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(tty, sys / "class/tty/ttyUSB0/device");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink(pty, dev / "ttyUSB0");
  const fs::path stable =
      dev / "serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0";
  fs::create_symlink("../../ttyUSB0", stable);

  setenv("KIV_DEV_ROOT", dev.c_str(), 1);
  setenv("KIV_SYSFS_ROOT", sys.c_str(), 1);
  const ToolResult text = RunTool({KIV_TOOL_PATH, "ports"});
  const ToolResult json = RunTool({KIV_TOOL_PATH, "--json", "ports"});
  unsetenv("KIV_DEV_ROOT");
  unsetenv("KIV_SYSFS_ROOT");
  EXPECT_EQ(text.exitStatus, 0) << Describe(text);
  EXPECT_NE(text.out.find((dev / "ttyUSB0").string() +
                          "  Prolific Technology Inc. USB-Serial Controller  (USB 067b:2303, "
                          "driver pl2303)\n    " +
                          stable.string() + "\n"),
            std::string::npos)
      << Describe(text);
  EXPECT_EQ(text.out.find("cannot open"), std::string::npos) << Describe(text);
  ASSERT_EQ(json.exitStatus, 0) << Describe(json);
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["command"], "ports");
  ASSERT_EQ(parsed["ports"].size(), 1u) << json.out;
  const auto& port = parsed["ports"][0];
  EXPECT_EQ(port["device"], (dev / "ttyUSB0").string());
  EXPECT_EQ(port["byId"][0], stable.string());
  EXPECT_EQ(port["vendorId"], "067b");
  EXPECT_EQ(port["product"], "USB-Serial Controller");
  EXPECT_EQ(port["accessible"], true);

  const ToolResult ping = RunTool(Kiv({"--port", stable.string(), "ping"}));
  EXPECT_EQ(ping.exitStatus, 0) << Describe(ping);
  EXPECT_NE(ping.out.find("station 2 answered"), std::string::npos) << Describe(ping);
  fs::remove_all(root);
}

// kiv scan against a multi-drop line of stations 2, 3 and 5.
TEST(KivField, ScanListsTheStationsThatAnswer) {
  kivsim::Station::Options options;
  options.address = 2;
  options.addresses = {3, 5};
  kivsim::Station line(options);
  const std::string path = line.OpenPty();
  ASSERT_FALSE(path.empty());
  line.Start();

  const Timed all = RunTimed(Kiv({"--port", path, "scan", "0-8"}));
  EXPECT_EQ(all.result.exitStatus, 0) << Describe(all.result);
  EXPECT_EQ(all.result.out,
            "station 2 answered: FDL status 0x00, station passive\n"
            "station 3 answered: FDL status 0x00, station passive\n"
            "station 5 answered: FDL status 0x00, station passive\n"
            "3 of 8 addresses (0-8) answered\n")
      << Describe(all.result);
  EXPECT_EQ(all.result.err, "") << "no progress line off a terminal";
  EXPECT_LT(all.ms, 3000) << "quick per silent address";

  const ToolResult json =
      RunTool(Kiv({"--json", "scan", "--from", "4", "--to", "6", "--port", path}));
  ASSERT_EQ(json.exitStatus, 0) << Describe(json);
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["asked"], 3);
  ASSERT_EQ(parsed["stations"].size(), 1u) << json.out;
  EXPECT_EQ(parsed["stations"][0]["address"], 5);
  EXPECT_EQ(parsed["stations"][0]["stationType"], "passive");

  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string err;
  } cases[] = {
      {{"--port", path, "scan", "6-8"},
       1,
       "kiv: scan: no station answered at the addresses 6-8; check the baud rate (--baud 115200)"},
      {{"--port", path, "scan", "9-3"}, 64, "kiv: scan: the range 9-3 is empty"},
      {{"--port", path, "scan", "2-300"}, 64, "kiv: scan: the range '2-300' is not N or FROM-TO"},
      {{"--port", path, "scan", "3", "--from", "1"}, 64, "kiv: scan takes a range or --from/--to"},
  };
  for (const auto& c : cases) {
    const ToolResult r = RunTool(Kiv(c.args));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.args[3] << "\n" << Describe(r);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args[3] << "\n" << Describe(r);
  }

  const ToolResult terminal = RunOnTerminal(Kiv({"--port", path, "scan", "1-3"}), {});
  EXPECT_EQ(terminal.exitStatus, 0) << terminal.out;
  EXPECT_NE(terminal.out.find("\rkiv: scan: asking station 1 (1 of 3), 0 answered"),
            std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find("station 3 answered"), std::string::npos) << terminal.out;
  EXPECT_TRUE(line.Violations().empty());
}

// kivsim's standard output carries the path alone; its log goes to standard
// error or into --log FILE, so a host that reads only the path never stalls it.
TEST(KivField, KivsimLogsOffItsStandardOutput) {
  const std::string file = TempPath("kivsim.log");
  for (const bool intoFile : {false, true}) {
    std::vector<std::string> args = {KIVSIM_PATH, "--pty"};
    if (intoFile) args.insert(args.end(), {"--log", file});
    ToolProcess sim(args);
    ASSERT_TRUE(sim.ReadUntil(
        [](const ToolResult& r) { return r.out.find('\n') != std::string::npos; }, 10000));
    const std::string path = sim.Result().out.substr(0, sim.Result().out.find('\n'));
    const ToolResult ping = RunTool(Kiv({"--port", path, "ping"}));
    EXPECT_EQ(ping.exitStatus, 0) << Describe(ping);
    ASSERT_EQ(kill(sim.Pid(), SIGTERM), 0);
    const ToolResult& r = sim.Wait(10000);
    EXPECT_EQ(r.exitStatus, 0) << Describe(r);
    EXPECT_EQ(r.out, path + "\n") << "nothing after the path";
    std::ifstream in(file);
    const std::string logged =
        intoFile ? std::string(std::istreambuf_iterator<char>(in), {}) : r.err;
    EXPECT_NE(logged.find(" M> 10 02 00 49 4B 16"), std::string::npos) << logged;
    EXPECT_NE(logged.find("kivsim: 0 request(s), 0 violation(s)"), std::string::npos) << logged;
    if (intoFile) {
      EXPECT_EQ(r.err, "");
    }
  }
  std::remove(file.c_str());
}

}  // namespace

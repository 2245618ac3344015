// The pieces behind failing fast and discovery: the permission advice from a
// device's owner, group and mode, the waits --timeout sets, what the station
// sent (frames or noise, silence), the scan's range and the port listing of a
// sysfs and /dev tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CliExplain.h"
#include "CliLineWatch.h"
#include "CliOptions.h"
#include "CliPorts.h"
#include "CliScan.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The owner is always 'root' and the user 'engineer', so the advice can differ only by mode, group
// and the two membership flags. The texts are matched by fragments, which leaves the wording
// between them free to change.
TEST(CliPermissionAdvice, FollowsOwnerGroupAndMode) {
  struct Case {
    const char* what;
    // Octal permission bits: 0660 lets owner and group read and write, 0600 the owner alone. 0400
    // gives the owner reading only, so no class of user can both read and write.
    unsigned mode;
    // Group 0 is kept apart from group 20: with the same mode 0660, only the case with 20 may
    // suggest usermod.
    unsigned gid;
    const char* group;
    bool listed;  // the group database names the user
    bool now;     // the group is among the process's groups
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  } cases[] = {
      {"a group for serial lines",
       0660,
       20,
       "dialout",
       false,
       false,
       {"belongs to the group 'dialout'", "sudo usermod -aG dialout $USER", "log in again",
        "mode 0660"},
       {}},
      {"joined, not logged in again",
       0660,
       20,
       "dialout",
       true,
       false,
       {"joined after this login began", "log in again", "newgrp dialout"},
       {"usermod"}},
      {"root only",
       0600,
       0,
       "root",
       false,
       false,
       {"only 'root' may open it", "mode 0600", "joining a group would not help", "udev",
        "GROUP=\"dialout\""},
       {"usermod"}},
      {"root's own group",
       0660,
       0,
       "root",
       false,
       false,
       {"only 'root' and the group 'root'", "udev"},
       {"usermod"}},
      {"a group of its own, but owner only",
       0600,
       20,
       "dialout",
       false,
       false,
       {"only 'root' may open it"},
       {"usermod"}},
      {"nobody", 0400, 20, "dialout", false, false, {"lets nobody read and write it"}, {"usermod"}},
  };
  for (const auto& c : cases) {
    kivcli::DeviceFacts facts;
    facts.kind = kivcli::DeviceKind::kTerminal;
    facts.mode = c.mode;
    facts.gid = c.gid;
    facts.owner = "root";
    facts.group = c.group;
    facts.userName = "engineer";
    facts.groupListsUser = c.listed;
    facts.inGroupNow = c.now;
    const std::string advice = kivcli::PermissionAdvice(facts);
    for (const auto& part : c.has) {
      EXPECT_NE(advice.find(part), std::string::npos) << c.what << ": " << advice;
    }
    // The word "usermod" must be missing wherever joining a group would change nothing: the user
    // is already listed, the group is root's, or the mode gives the group no access.
    for (const auto& part : c.hasNot) {
      EXPECT_EQ(advice.find(part), std::string::npos) << c.what << ": " << advice;
    }
  }
}

// Checks that one total, 600, is shared out over the repeats of a wait. The repeat counts come
// from timings, so the single timeouts must shrink as the counts grow.
TEST(CliTimeout, BoundsEveryWaitForASilentStation) {
  struct Case {
    const char* what;
    bool modem;
    std::vector<std::string> timings;
  } cases[] = {
      {"defaults", false, {}},
      {"more repeats", false, {"maxRequestRepeats=5", "maxPollTimeouts=4", "maxStatusTimeouts=3"}},
      {"no repeats", false, {"maxRequestRepeats=0"}},
      {"modem", true, {}},
  };
  for (const auto& c : cases) {
    kivcli::LineOptions line;
    line.modem = c.modem;
    line.timeout = 600;
    line.timings = c.timings;
    ConfigData config;
    std::string error;
    ASSERT_TRUE(kivcli::ApplyLineOptions(line, &config, &error)) << error;
    const TimingData& t = *config.timing;
    // A modem line has response and status timeouts of its own, so the fields checked depend on
    // the case. The acknowledge, body and send timeouts are shared by both kinds.
    const int64_t response = c.modem ? t.modemResponseTimeout : t.responseTimeout;
    const int64_t status = c.modem ? t.modemStatusTimeout : t.statusTimeout;
    // The sum of the waits of each kind stays within the total.
    EXPECT_LE(std::max<int64_t>(t.maxRequestRepeats, 1) * t.ackTimeout, 600) << c.what;
    // The lower bound catches a timeout cut further than the total requires. With 5 repeats, 5 *
    // ackTimeout <= 600 allows at most 120, and 600 / 7 = 85 demands more than 85. With 0 repeats
    // the one send still counts, which gives 301 to 600.
    EXPECT_GT(t.ackTimeout, 600 / (t.maxRequestRepeats + 2)) << c.what;
    // One more wait than the permitted timeouts is counted. With maxPollTimeouts=4 that makes 5
    // waits, so a response timeout may be 120 at most.
    EXPECT_LE((t.maxPollTimeouts + 1) * response, 600) << c.what;
    EXPECT_LE((t.maxStatusTimeouts + 1) * status, 600) << c.what;
    EXPECT_LE(t.bodyTimeout, 600) << c.what;
    EXPECT_LE(t.sendTimeout, 600) << c.what;
  }
  // A value named by --timing stays as given.
  kivcli::LineOptions line;
  line.timeout = 600;
  // 9000 is far above the total of 600 on purpose: it shows that a named value is not capped
  // either.
  line.timings = {"ackTimeout=77", "bodyTimeout=9000"};
  ConfigData config;
  std::string error;
  ASSERT_TRUE(kivcli::ApplyLineOptions(line, &config, &error)) << error;
  EXPECT_EQ(config.timing->ackTimeout, 77);
  EXPECT_EQ(config.timing->bodyTimeout, 9000);
  // Not named in timings, so it still gets its share of the total: 200, a third of 600.
  EXPECT_EQ(config.timing->responseTimeout, 200);
  // Without --timeout nothing changes.
  ConfigData plain;
  // Compared with a fresh ConfigData instead of a number, so the check still holds when the
  // default changes.
  ASSERT_TRUE(kivcli::ApplyLineOptions(kivcli::LineOptions{}, &plain, &error));
  EXPECT_EQ(plain.timing->ackTimeout, ConfigData().timing->ackTimeout);
}

TEST(CliLineWatch, TellsFramesFromNoiseAndTimesTheSilence) {
  // The clock is read once and later moments are offsets handed to the watch, so the test runs
  // without sleeping and its times are exact.
  const auto t0 = kivcli::LineWatch::Clock::now();
  const uint8_t poll[] = {0x10, 0x02, 0x00, 0x5C, 0x5E, 0x16};
  const uint8_t noise[] = {0x00, 0xFF, 0x3C, 0x7A, 0x01};
  const uint8_t ack[] = {0xE5};
  // Start byte, length and checksum (00 + 02 + 00 = 02) all fit a six-byte frame; only the last
  // byte, 00 where 16 belongs, gives it away.
  const uint8_t brokenSd1[] = {0x10, 0x00, 0x02, 0x00, 0x02, 0x00};  // no end delimiter

  kivcli::LineWatch watch(false);
  EXPECT_EQ(watch.SilentFor(t0 + 5s), 0s) << "not awaited before the master spoke";
  watch.OnBytes(true, poll, sizeof poll, t0);
  watch.OnBytes(true, poll, sizeof poll, t0 + 400ms);  // a repeated poll: still the same wait
  // Counted from the first poll at t0. Had the repeat restarted the wait, this would be 1100 ms.
  EXPECT_EQ(watch.SilentFor(t0 + 1500ms), 1500ms);
  watch.OnBytes(false, noise, sizeof noise, t0 + 1600ms);
  watch.OnBytes(false, brokenSd1, sizeof brokenSd1, t0 + 1700ms);
  EXPECT_EQ(watch.SilentFor(t0 + 2s), 2s) << "noise is no answer";
  // 5 + 6 = 11 bytes: the broken frame counts in full, its start byte included.
  EXPECT_EQ(watch.NoiseBytes(), sizeof noise + sizeof brokenSd1);
  EXPECT_EQ(watch.StationFrames(), 0u);
  // The single byte E5 is a complete frame, so it ends the wait, and the silence stays at zero
  // until the master speaks again at t0 + 3s.
  watch.OnBytes(false, ack, sizeof ack, t0 + 2100ms);
  EXPECT_EQ(watch.StationFrames(), 1u);
  EXPECT_EQ(watch.SilentFor(t0 + 3s), 0s);
  watch.OnBytes(true, poll, sizeof poll, t0 + 3s);
  EXPECT_EQ(watch.SilentFor(t0 + 4s), 1s);

  // Noise alone at the end, with no start byte after it, counts as well.
  kivcli::LineWatch tail(false);
  tail.OnBytes(true, poll, sizeof poll, t0);
  tail.OnBytes(false, noise, 2, t0);
  EXPECT_EQ(tail.NoiseBytes(), 2u);
}

TEST(CliLineWatch, HintsAndTexts) {
  kivcli::LineOptions line;
  line.station = 5;
  line.baud = 9600;
  line.parity = "odd";
  const std::string silent = kivcli::SilenceHint(line, 0, 0);
  EXPECT_NE(silent.find("station 5 did not answer; check its address (--station 5)"),
            std::string::npos)
      << silent;
  const std::string noise = kivcli::SilenceHint(line, 7, 0);
  EXPECT_NE(noise.find("station 5 sent no frame, but 7 bytes of noise arrived"), std::string::npos)
      << noise;
  EXPECT_NE(noise.find("the baud rate (--baud 9600) and parity (--parity odd)"), std::string::npos)
      << noise;
  // The numbers after line are noise bytes and station frames. A single frame is enough to drop
  // the noise text, although the 7 noise bytes are still reported.
  EXPECT_EQ(kivcli::SilenceHint(line, 7, 1), silent) << "frames came: not noise alone";

  // The order of precedence is all, ctype, lang: "C" in all beats a UTF-8 lang, and a UTF-8 ctype
  // beats "C" in lang. The spelling "utf8" counts as well as "UTF-8".
  struct Locale {
    const char *all, *ctype, *lang;
    bool utf8;
  } locales[] = {
      {nullptr, nullptr, "en_US.UTF-8", true}, {nullptr, nullptr, "de_DE.utf8", true},
      {"C", nullptr, "en_US.UTF-8", false},    {nullptr, "C.UTF-8", "C", true},
      {nullptr, nullptr, nullptr, false},      {"", "", "POSIX", false},
  };
  for (const auto& l : locales) {
    // The function gets the null pointers as they are; only the message swaps them for "-",
    // because streaming a null char pointer is undefined.
    EXPECT_EQ(kivcli::LocaleIsUtf8(l.all, l.ctype, l.lang), l.utf8)
        << (l.all ? l.all : "-") << " " << (l.ctype ? l.ctype : "-") << " "
        << (l.lang ? l.lang : "-");
  }
  // The last argument chooses between the single ellipsis character and three ASCII dots.
  EXPECT_EQ(kivcli::WaitingText(2, 3, true), "waiting for station 2\u2026 3 s");
  EXPECT_EQ(kivcli::WaitingText(2, 3, false), "waiting for station 2... 3 s");
}

// Without a text the limits from and to are themselves the range and are checked too: 9 to 3 is
// reversed and 300 lies above 254, so both fail.
TEST(CliScan, Ranges) {
  struct Case {
    std::string text;
    uint32_t from, to;
    bool ok;
    uint32_t first, last;
  } cases[] = {
      {"", 0, 254, true, 0, 254},   {"2-10", 0, 254, true, 2, 10}, {"7", 0, 254, true, 7, 7},
      {"", 3, 9, true, 3, 9},       {"10-2", 0, 254, false, 0, 0}, {"2-255", 0, 254, false, 0, 0},
      {"two", 0, 254, false, 0, 0}, {"2-", 0, 254, false, 0, 0},   {"", 9, 3, false, 0, 0},
      {"", 0, 300, false, 0, 0},
  };
  for (const auto& c : cases) {
    // 99 is not an expected result in any case, so a parser that reports success without setting
    // the outputs is caught.
    uint32_t first = 99, last = 99;
    std::string error;
    EXPECT_EQ(kivcli::ParseScanRange(c.text, c.from, c.to, &first, &last, &error), c.ok)
        << "'" << c.text << "' " << c.from << ".." << c.to << ": " << error;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(last, c.last) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// Creates missing parent folders and ends the text with a newline, as sysfs attributes do. The
// port listing has to strip it, since the test expects "0403" alone.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

// A sysfs and /dev tree as Linux lays them out for a USB adapter, a UART and
// the serial core's empty ports, with the device nodes as plain files.
TEST(CliPorts, ListsAdaptersOfASysfsTree) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path root = fs::path(::testing::TempDir()) / ("kiv-ports-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path sys = root / "sys", dev = root / "dev";
  const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  Write(usb / "idVendor", "0403");
  Write(usb / "idProduct", "6001");
  Write(usb / "manufacturer", "FTDI");
  Write(usb / "product", "FT232R USB UART");
  Write(usb / "serial", "A10K3XYZ");
  // The port's folder lies two levels below the one holding idVendor and the names, so the listing
  // must climb from the port to find them.
  const fs::path usbPort = usb / "1-2:1.0/ttyUSB0";
  fs::create_directories(usbPort);
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  // The expected driver name, ftdi_sio, is the last part of this link's target.
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", usbPort / "driver");
  const fs::path uart = sys / "devices/pnp0/00:01";
  fs::create_directories(uart);
  fs::create_directories(sys / "bus/pnp/drivers/serial");
  fs::create_directory_symlink(sys / "bus/pnp/drivers/serial", uart / "driver");
  fs::create_directories(sys / "class/tty");
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "tty0"}) {
    fs::create_directories(sys / "class/tty" / name);
  }
  fs::create_directory_symlink(usbPort, sys / "class/tty/ttyUSB0/device");
  fs::create_directory_symlink(uart, sys / "class/tty/ttyS0/device");
  Write(sys / "class/tty/ttyS0/type", "4");
  // Shares the device folder and driver of ttyS0, so only the type, 0 against 4, can keep ttyS1
  // out of the list.
  fs::create_directory_symlink(uart, sys / "class/tty/ttyS1/device");
  Write(sys / "class/tty/ttyS1/type", "0");  // no UART behind it
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "tty0", "ttyACM9"}) Write(dev / name, "");
  fs::create_directories(dev / "serial/by-id");
  // This link is relative to its own folder and the next one is absolute; both must lead to the
  // plain device path.
  fs::create_symlink("../../ttyUSB0",
                     dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0");
  fs::create_symlink(dev / "ttyACM9", dev / "serial/by-id/usb-Maker_Modem-if00");

  const kivcli::PortRoots roots{dev.string(), sys.string()};
  const auto ports = kivcli::ListSerialPorts(roots);
  // Of the five nodes, ttyS1 and tty0 (which has no device link) drop out. An ASSERT, because the
  // lines below index the three entries, expected in name order: ttyACM9, ttyS0, ttyUSB0.
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].device, (dev / "ttyACM9").string()) << "by its stable name alone";
  EXPECT_EQ(ports[0].byId,
            std::vector<std::string>{(dev / "serial/by-id/usb-Maker_Modem-if00").string()});
  EXPECT_EQ(ports[1].device, (dev / "ttyS0").string());
  EXPECT_EQ(ports[1].driver, "serial");
  EXPECT_TRUE(ports[1].vendorId.empty());
  const auto& adapter = ports[2];
  EXPECT_EQ(adapter.device, (dev / "ttyUSB0").string());
  EXPECT_EQ(adapter.driver, "ftdi_sio");
  EXPECT_EQ(adapter.vendorId, "0403");
  EXPECT_EQ(adapter.productId, "6001");
  EXPECT_EQ(adapter.manufacturer, "FTDI");
  EXPECT_EQ(adapter.product, "FT232R USB UART");
  EXPECT_EQ(adapter.serial, "A10K3XYZ");
  ASSERT_EQ(adapter.byId.size(), 1u);
  EXPECT_EQ(adapter.byId[0],
            (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0").string());

  const auto lines = kivcli::FormatSerialPorts(ports, roots);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  EXPECT_NE(text.find((dev / "ttyUSB0").string() +
                      "  FTDI FT232R USB UART  (USB 0403:6001, serial A10K3XYZ, driver ftdi_sio)\n"
                      "    " +
                      adapter.byId[0] + "\n"),
            std::string::npos)
      << text;
  fs::remove_all(root);
  // An empty list must still give one line, or index 0 would be out of range. Here rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(kivcli::FormatSerialPorts({}, roots)[0].rfind("no serial adapters found", 0), 0u);
}

}  // namespace

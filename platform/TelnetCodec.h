// Telnet with the COM-PORT-OPTION, as a port of a device server speaks it: the
// bytes of the serial line travel with every 0xFF (IAC) doubled, between option
// negotiations and subnegotiations that carry the line settings and the
// server's acknowledgements of them. No system calls: the network backend
// feeds it what it receives and sends what it builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::platform {

struct LineSettings;

class TelnetCodec {
 public:
  using Bytes = std::vector<uint8_t>;

  static constexpr uint8_t kIac = 255;
  static constexpr uint8_t kComPortOption = 44;
  // COM-PORT-OPTION commands of the client; the server acknowledges each with
  // the command + 100 and the value it set.
  enum Command : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
  };
  static constexpr uint8_t kServerOffset = 100;

  enum class ComPort : uint8_t { kAsked, kAccepted, kRefused };

  // The negotiation a client opens with: it offers the COM-PORT-OPTION and
  // binary transmission both ways, and suppresses go-ahead. The server's
  // agreement to them is then taken as an answer, not answered again.
  void AppendOpening(Bytes* out);
  // The line's bytes with each IAC doubled.
  static void AppendEscaped(const uint8_t* data, size_t length, Bytes* out);
  // The five settings as COM-PORT-OPTION subnegotiations (values escaped).
  static void AppendSettings(const LineSettings& settings, Bytes* out);

  // Takes received bytes: the line's bytes go to *data, the answers owed to the
  // server's negotiation to *reply. Commands may be split across calls.
  void Decode(const uint8_t* in, size_t length, Bytes* data, Bytes* reply);

  ComPort ComPortState() const { return comPort_; }
  // True once a Telnet command (anything after an IAC but a second IAC) has
  // been received.
  bool SawCommand() const { return sawCommand_; }
  // True when the bytes begin with a Telnet negotiation (IAC and a verb or
  // SB): how a server that speaks Telnet opens a connection.
  static bool StartsNegotiation(const uint8_t* in, size_t length);
  // Forgets the acknowledgements received so far (before settings are sent).
  void ClearAcks();
  // True when the server acknowledged all five settings; *match tells
  // whether each acknowledged value is the one asked for.
  bool AcksComplete(const LineSettings& settings, bool* match) const;

 private:
  enum class State : uint8_t { kData, kIac, kOption, kSub, kSubIac };
  void Negotiate(uint8_t verb, uint8_t option, Bytes* reply);
  void AddSubByte(uint8_t b);
  void EndSubnegotiation();

  State state_ = State::kData;
  uint8_t verb_ = 0;
  // Options in force: ours (WILL) and the server's (DO).
  bool ours_[256] = {};
  bool theirs_[256] = {};
  ComPort comPort_ = ComPort::kAsked;
  bool sawCommand_ = false;
  // Subnegotiation under way, bounded: the longest one of interest is a
  // baud rate (option, command, four bytes); longer ones are cut.
  static constexpr size_t kSubLimit = 16;
  uint8_t sub_[kSubLimit] = {};
  size_t subLength_ = 0;
  bool subOverflow_ = false;
  bool acked_[6] = {};
  uint32_t ackValue_[6] = {};
};

}  // namespace kiv::platform

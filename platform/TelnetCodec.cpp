/*
 * Speaks the client's side of Telnet with the COM-PORT-OPTION: it builds the bytes to send and
 * takes the server's stream apart into port data and negotiation replies. Decode is a state
 * machine fed byte by byte; it hands options to Negotiate and finished subnegotiations to
 * EndSubnegotiation, which records the acknowledgements that AcksComplete compares with the
 * settings. AppendOpening belongs before the first Decode, because it records what was asked and
 * so which answers need no reply. ClearAcks belongs before settings are sent again, or old
 * acknowledgements would count for the new ones.
 */
#include "TelnetCodec.h"

#include "SerialPort.h"

namespace kiv::platform {

namespace {

constexpr uint8_t kIac = TelnetCodec::kIac;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kBinary = 0;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kComPort = TelnetCodec::kComPortOption;

// The options a client takes part in; any other is declined.
bool Wanted(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

void Append3(uint8_t verb, uint8_t option, TelnetCodec::Bytes* out) {
  out->push_back(kIac);
  out->push_back(verb);
  out->push_back(option);
}

uint8_t ParityCode(Parity parity) {
  switch (parity) {
    case Parity::kOdd: return 2;
    case Parity::kEven: return 3;
    // No parity is 1 rather than 0, because in RFC 2217 a 0 asks the server for its current value.
    default: return 1;
  }
}

// The value each of the five commands carries for the settings.
uint32_t Expected(uint8_t command, const LineSettings& s) {
  switch (command) {
    case TelnetCodec::kSetBaudRate: return s.baudRate;
    case TelnetCodec::kSetDataSize: return s.dataBits;
    case TelnetCodec::kSetParity: return ParityCode(s.parity);
    case TelnetCodec::kSetStopSize: return s.stopBits == StopBits::kTwo ? 2 : 1;
    default: return s.ctsOutputFlow ? 3 : 1;  // hardware, or no flow control
  }
}

}  // namespace

void TelnetCodec::AppendOpening(Bytes* out) {
  Append3(kWill, kComPort, out);
  Append3(kWill, kBinary, out);
  Append3(kDo, kBinary, out);
  Append3(kWill, kSuppressGoAhead, out);
  Append3(kDo, kSuppressGoAhead, out);
  // What has been asked for counts as on already, so the server's agreement is taken as a
  // confirmation and gets no reply.
  ours_[kComPort] = ours_[kBinary] = ours_[kSuppressGoAhead] = true;
  theirs_[kBinary] = theirs_[kSuppressGoAhead] = true;
}

void TelnetCodec::AppendEscaped(const uint8_t* data, size_t length, Bytes* out) {
  for (size_t i = 0; i < length; ++i) {
    out->push_back(data[i]);
    // A data byte equal to IAC is doubled, or the server would take it and the byte after it for a
    // command.
    if (data[i] == kIac) out->push_back(kIac);
  }
}

void TelnetCodec::AppendSettings(const LineSettings& settings, Bytes* out) {
  // The loop needs the command codes to be consecutive from kSetBaudRate to kSetControl;
  // AcksComplete walks the same range.
  for (uint8_t command = kSetBaudRate; command <= kSetControl; ++command) {
    const uint32_t value = Expected(command, settings);
    uint8_t bytes[4];
    size_t n = 0;
    if (command == kSetBaudRate) {
      // The baud rate goes as four bytes, highest first (9600 is 00 00 25 80); the other values
      // take one byte. Escaping comes after this, so 65280 is sent as 00 00 FF FF 00.
      bytes[n++] = static_cast<uint8_t>(value >> 24);
      bytes[n++] = static_cast<uint8_t>(value >> 16);
      bytes[n++] = static_cast<uint8_t>(value >> 8);
    }
    bytes[n++] = static_cast<uint8_t>(value);
    out->push_back(kIac);
    out->push_back(kSb);
    out->push_back(kComPort);
    out->push_back(command);
    AppendEscaped(bytes, n, out);
    out->push_back(kIac);
    out->push_back(kSe);
  }
}

void TelnetCodec::ClearAcks() {
  // The old values may stay in ackValue_, as they are read only where acked_ is set.
  for (bool& a : acked_) a = false;
}

bool TelnetCodec::AcksComplete(const LineSettings& settings, bool* match) const {
  bool all = true;
  bool same = true;
  for (uint8_t command = kSetBaudRate; command <= kSetControl; ++command) {
    if (!acked_[command]) {
      all = false;
      continue;
    }
    // Acknowledgements still missing do not affect match, so a changed value shows before the rest
    // have arrived.
    if (ackValue_[command] != Expected(command, settings)) same = false;
  }
  if (match) *match = same;
  return all;
}

void TelnetCodec::Negotiate(uint8_t verb, uint8_t option, Bytes* reply) {
  // Each side answers a request that changes an option's state and stays
  // silent on one that confirms it, so that no negotiation can loop.
  switch (verb) {
    case kDo:
      if (Wanted(option)) {
        // ours_ is set once asked: a DO after our WILL confirms it.
        if (!ours_[option]) Append3(kWill, option, reply);
        ours_[option] = true;
        if (option == kComPort) comPort_ = ComPort::kAccepted;
      } else {
        Append3(kWont, option, reply);
      }
      break;
    case kDont:
      // The first DONT is answered and clears the state, so a repeated one gets no reply.
      if (ours_[option]) Append3(kWont, option, reply);
      ours_[option] = false;
      if (option == kComPort) comPort_ = ComPort::kRefused;
      break;
    case kWill:
      // The COM-PORT-OPTION is offered by this side alone, so a server's own WILL for it is
      // declined like an unknown option.
      if (Wanted(option) && option != kComPort) {
        if (!theirs_[option]) Append3(kDo, option, reply);
        theirs_[option] = true;
      } else {
        Append3(kDont, option, reply);
      }
      break;
    default:  // WONT
      if (theirs_[option]) Append3(kDont, option, reply);
      theirs_[option] = false;
      break;
  }
}

void TelnetCodec::EndSubnegotiation() {
  // The buffer holds the option, the command code and the value, so fewer than three bytes carry
  // no value.
  if (subOverflow_ || subLength_ < 3 || sub_[0] != kComPort) return;
  const uint8_t code = sub_[1];
  // Server codes are the client's commands plus kServerOffset; this check keeps the subtraction
  // below from wrapping round.
  if (code <= kServerOffset) return;
  const uint8_t command = static_cast<uint8_t>(code - kServerOffset);
  if (command < kSetBaudRate || command > kSetControl) return;
  const size_t want = command == kSetBaudRate ? 4 : 1;
  // A baud rate must come to 6 bytes in all and any other setting to 3; another length is ignored
  // and leaves the command unacknowledged.
  if (subLength_ != 2 + want) return;
  uint32_t value = 0;
  for (size_t i = 0; i < want; ++i) value = value << 8 | sub_[2 + i];
  acked_[command] = true;
  ackValue_[command] = value;
}

void TelnetCodec::AddSubByte(uint8_t b) {
  if (subLength_ < kSubLimit) {
    sub_[subLength_++] = b;
  } else {
    // Bytes past the limit are dropped and the flag makes EndSubnegotiation discard the whole, so
    // a cut value is never taken for an acknowledgement.
    subOverflow_ = true;
  }
}

bool TelnetCodec::StartsNegotiation(const uint8_t* in, size_t length) {
  return length >= 2 && in[0] == kIac && (in[1] >= kWill || in[1] == kSb);
}

void TelnetCodec::Decode(const uint8_t* in, size_t length, Bytes* data, Bytes* reply) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = in[i];
    // The state is kept between calls, so a sequence split across two receives goes on where it
    // stopped.
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data->push_back(b);
        }
        break;
      case State::kIac:
        // This test must come before the range test below, which IAC would pass too. A doubled IAC
        // is one data byte: 41 FF FF 42 yields 41 FF 42.
        if (b == kIac) {
          data->push_back(kIac);
          state_ = State::kData;
        } else if (b >= kWill) {  // WILL, WONT, DO, DONT
          sawCommand_ = true;
          verb_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          sawCommand_ = true;
          // Each subnegotiation starts empty, so one that was broken off or too long leaves
          // nothing behind for the next.
          subLength_ = 0;
          subOverflow_ = false;
          state_ = State::kSub;
        } else {
          sawCommand_ = true;
          state_ = State::kData;  // a command without option (NOP, GA, ...)
        }
        break;
      case State::kOption:
        Negotiate(verb_, b, reply);
        state_ = State::kData;
        break;
      case State::kSub:
        if (b == kIac) {
          state_ = State::kSubIac;
        } else {
          AddSubByte(b);
        }
        break;
      case State::kSubIac:
        if (b == kIac) {
          // IAC is doubled inside a subnegotiation too; storing it once keeps the length that
          // EndSubnegotiation checks right.
          AddSubByte(kIac);
          state_ = State::kSub;
        } else {
          // IAC SE ends it; any other command ends it too (a broken sender),
          // and is not taken as data.
          if (b == kSe) EndSubnegotiation();
          state_ = State::kData;
        }
        break;
    }
  }
}

}  // namespace kiv::platform

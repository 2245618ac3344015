// CTelegram: one frame of the link and its exchange on the serial port.
//
// A telegram builds a variable-length frame (SD2) from its members and writes
// it (Send), waits for the short acknowledgement (WaitForShortAck), polls the
// station with fixed-length frames (SD1) until an answer starts (Poll), and
// reads and checks the rest of the answer (ReadResponse). Every request and
// response class of the services derives from CTelegram; classes whose frames
// carry the error class and error code derive from CResTelegram.
//
// Frame layout (offsets into the frame buffer):
//   0     0x68 (SD2)            9..10  redundancy id, big-endian
//   1..2  LE, LEr = length - 6  11..12 PDU reference, big-endian
//   3     0x68                  13..14 parameter length, big-endian
//   4     DA                    15..16 data length, big-endian
//   5     SA                    17..   payload: parameters and data
//   6     FC                    length - 2  FCS: sum of bytes 4..length-3 mod 256
//   7     0x32 protocol id      length - 1  0x16 (ED)
//   8     PDU type              length, length + 1: CRC trailer (CRC mode only)
// A frame the station sends carries its error class and error code at 17 and
// 18 and its parameters from 19 when it is a response PDU (CResTelegram).
//
// All operations run on the worker thread; one service at a time. Results are
// the result classes of KivErrors.h; the reason of a failure is left in the
// telegram's last error (GetLastKivError): a code of KivErrors.h or the
// platform's system code (with result 2).
//
// Writing a request class:
//   class CReadVarReq : public CTelegram {
//    public:
//     CReadVarReq(SerialPort* port, ConfigData* config)
//         : CTelegram(port, config, "ReadVarReq_ReadEvent", "ReadVarReq_WriteEvent") {}
//     int Send() override {
//       return SendFrame([&](FrameWriter& out) {
//         out.Byte(functionCode);
//         out.Byte(itemCount);
//         ...
//       });
//     }
//   };
// SendFrame runs the whole send (preamble, buffer, header, FCS, CRC, write)
// and asks the lambda for the payload bytes only; exceptions of the lambda
// become the codes of the send.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "SerialPort.h"
#include "SystemError.h"

struct ConfigData;

namespace kiv::platform {
class Event;
}

namespace kiv::frame {

// Delimiters.
constexpr uint8_t kSd1 = 0x10;  // start of the fixed-length frame
constexpr uint8_t kSd2 = 0x68;  // start of the variable-length frame
constexpr uint8_t kSc = 0xE5;   // short acknowledgement
constexpr uint8_t kEd = 0x16;   // end delimiter

// Function codes (FC byte). The 0x20 bit is the frame count bit.
constexpr uint8_t kFcRequestA = 0x6C;   // request, frame count bit set
constexpr uint8_t kFcRequestB = 0x5C;   // request after a request with kFcRequestA
constexpr uint8_t kFcPollA = 0x5C;      // poll, frame count bit clear
constexpr uint8_t kFcPollB = 0x7C;      // poll, frame count bit set
constexpr uint8_t kFcResponse = 0x08;   // answer of the station: response data
constexpr uint8_t kFcFdlStatus = 0x49;  // request FDL status
constexpr uint8_t kFrameCountBit = 0x20;

constexpr uint8_t kProtocolId = 0x32;

// Offsets into an SD2 frame.
constexpr uint32_t kOffsetLe = 1;
constexpr uint32_t kOffsetLer = 2;
constexpr uint32_t kOffsetDa = 4;
constexpr uint32_t kOffsetSa = 5;
constexpr uint32_t kOffsetFc = 6;
constexpr uint32_t kOffsetProtocolId = 7;
constexpr uint32_t kOffsetPduType = 8;
constexpr uint32_t kOffsetRedundancyId = 9;
constexpr uint32_t kOffsetPduReference = 11;
constexpr uint32_t kOffsetParameterLength = 13;
constexpr uint32_t kOffsetDataLength = 15;
constexpr uint32_t kOffsetPayload = 17;     // first byte after the PDU header
constexpr uint32_t kOffsetErrorClass = 17;  // response PDUs
constexpr uint32_t kOffsetErrorCode = 18;   // response PDUs
constexpr uint32_t kOffsetResponseParameters = 19;

constexpr uint32_t kHeaderLength = 17;            // bytes 0..16
constexpr uint32_t kFrameOverhead = 19;           // header + FCS + ED
constexpr uint32_t kMaxFrameLength = 255;         // the length member is 8 bits wide
constexpr uint32_t kMaxLe = kMaxFrameLength - 6;  // 249
constexpr uint32_t kMinLe = kFrameOverhead - 6;   // 13: a frame that holds the PDU header
constexpr uint32_t kCrcTrailerLength = 2;
constexpr uint32_t kPollFrameLength = 6;

}  // namespace kiv::frame

namespace kiv {

// A configured time in milliseconds as the waits take it: a negative value
// counts as 0.
inline uint32_t Ms(int32_t value) {
  return value < 0 ? 0u : static_cast<uint32_t>(value);
}

// The FC of a poll for a given last-FC byte: a new poll toggles the frame
// count bit against the last poll (0x5C -> 0x7C, anything else -> 0x5C), a
// repeated poll (after a poll that got no answer) sends the last poll's FC
// again (0x5C -> 0x5C, anything else -> 0x7C).
uint8_t PollFc(uint8_t lastFc, bool repeat);

// The last FC of every station on a line is kept with the line's port
// (FrameCounts.h). A frame updates its station's once it has been written
// whole (SendFrame, Poll): a request that is built and then not sent, or whose
// write fails, leaves it as it was.

// The FC of a new request after a frame with lastFc: 0x5C after 0x6C, else
// 0x6C.
uint8_t RequestFcAfter(uint8_t lastFc);
// The FC rule of the transfer services' segment and end requests and of the
// master's answers in the target-driven download: 0x7C after 0x5C, else 0x5C.
uint8_t SegmentFcAfter(uint8_t lastFc);

// CRC-16 (start 0xFFFF, reflected polynomial 0x8408, no final XOR; check value
// 0x6F91 over "123456789"). Returned with its two bytes swapped: the high half
// is the register's low byte, which goes first on the wire.
uint16_t CalcCrc16(const uint8_t* bytes, uint32_t count);

// The library's code for a system code a network port gives of its own (a
// server of the other protocol: kErrNotRfc2217Server, kErrTelnetOnRawPort);
// 0 for every other code.
uint32_t NetPortErrorCode(uint32_t systemError);

// Bounded writer for the payload of a frame (bytes 17 .. length - 3). Writing
// past the room sets overflowed() and writes nothing; nothing outside the
// frame buffer is ever touched.
class FrameWriter {
 public:
  FrameWriter(uint8_t* at, uint32_t room) : at_(at), room_(room) {}
  void Byte(uint8_t value);
  void Word(uint16_t value);  // big-endian, high byte first
  // Copies count bytes; a null source with count > 0 counts as an overflow.
  void Bytes(const uint8_t* source, uint32_t count);
  void Zeros(uint32_t count);
  uint32_t written() const { return written_; }
  bool overflowed() const { return overflowed_; }

 private:
  uint8_t* at_;
  uint32_t room_;
  uint32_t written_ = 0;
  bool overflowed_ = false;
};

}  // namespace kiv

class CTelegram {
 public:
  using SerialPort = kiv::platform::SerialPort;

  // Stores the port and the configuration (neither owned) and creates the two
  // named manual-reset events, not signalled. Every object of a class uses the
  // same names ("ReadVarReq_ReadEvent", "ReadVarReq_WriteEvent"), so the
  // design relies on one object of a class being alive at a time. A port or
  // configuration that is null, or events that could not be created, make
  // every operation fail (61186, or result 2 with the system code).
  CTelegram(SerialPort* port, ConfigData* config, const char* readEventName,
            const char* writeEventName);
  CTelegram(const CTelegram&) = delete;
  CTelegram& operator=(const CTelegram&) = delete;
  // ReleaseBuffers; the port stays open.
  virtual ~CTelegram();

  // Builds and writes the request frame. The base does nothing and returns 0;
  // request classes override it with SendFrame. Results: 0 written whole; 1
  // not confirmed (769, 513, 514 when the frame did not go out whole within
  // sendTimeout, 270); 2 system error. The station's last FC on this line
  // takes the frame's FC once it is written.
  virtual int Send();

  // Start delimiter 0x68, protocol id 0x32, end delimiter 0x16.
  void InitFrameConstants();
  // PDU reference = the next of the process's count (0..32767, from a random
  // start; NextPduReference): consecutive requests never share one, so that a
  // late answer to an earlier request is never taken for this one's.
  void RandomPduRef();
  // Writes offsets 0..16 and the end delimiter into the frame buffer from the
  // members. Nothing is written when the buffer is shorter than the length.
  void BuildFrameHeader();
  // Sum of bytes 4 .. length - 3 modulo 256 (0 for a frame shorter than 7
  // bytes), kept in fcs and written at length - 2.
  void SetFcs();
  // In CRC mode: CalcCrc16 over bytes 0 .. length - 1, kept in crc; with a
  // trailer length of 2 also written behind the end delimiter (register low
  // byte first). Nothing outside CRC mode.
  void SetModemCrc();

  // Every wait for an answer on the line is bounded by the configured
  // timeouts: a hunt for the first byte of an answer waits up to T for each
  // byte and ends within 2 x T and a quarter in all (see HuntByte), T being
  // ackTimeout for the acknowledgement, responseTimeout (modem line:
  // modemResponseTimeout) for the answer to a poll, statusTimeout
  // (modemStatusTimeout) for a status reply. A hunt that skips a byte while
  // the host asks to terminate the job ends at once. The bytes behind the
  // start are read with T (Poll) or bodyTimeout (ReadResponse, for the body
  // and for a CRC trailer) counted from the last byte received (ReadRest):
  // every byte that arrived is taken before a timeout is declared, and a line
  // that hands bytes over in bursts costs only its pauses.

  // Waits for the short acknowledgement 0xE5 after Send; other bytes are
  // skipped. 272 acknowledged (at once in CRC mode, without reading); 1
  // (515), 2 (system) or 3 (516 no byte in time or terminated; 515 when noise
  // keeps coming without an acknowledgement) otherwise.
  int WaitForShortAck();

  // Writes the SD1 poll to the station (destinationAddress) from the master
  // (sourceAddress) with the FC of PollFc for that station's last FC on this
  // line (nothing is written in CRC mode), then
  // hunts for the start of an answer; bytes other than 0xE5 and 0x68 are
  // skipped. header receives 68 LE LEr 68. Results: 0 an answer starts; 6
  // short acknowledgement; 7 no byte within T (no code stored); 8 the hunt
  // was ended by the terminate request (code 1); 3 with 516 (the three bytes
  // behind 0x68 missing) or 515 (start inconsistent, LE outside 13..249, or
  // noise without end); 1 (513, 514, 515) or 2 (system).
  int Poll(uint8_t header[4], bool repeat);

  // Reads the rest of the answer that Poll announced (LE + 2 bytes, up to
  // bodyTimeout) and checks end delimiter (259), FCS (258) and addresses
  // (278: byte 4 must be sourceAddress, byte 5 destinationAddress); then takes
  // FC, protocol id, PDU type and the 16-bit header fields into the members
  // and sets length = LE + 6. In CRC mode it reads and checks the trailer
  // (518). Results: 0 valid; 1, 2 (system; 769 allocation) or 5 (279).
  int ReadResponse(const uint8_t header[4]);

  // Frees the frame buffer and closes both events that are open.
  void ReleaseBuffers();

  uint32_t GetLastKivError() const { return lastError_; }
  void SetLastKivError(uint32_t code) { lastError_ = code; }

  // The frame as last written or received. FrameSize is the number of valid
  // bytes: length + trailer after a send, LE + 6 after a read (the trailer of a
  // received frame is not kept in the buffer).
  const uint8_t* Frame() const { return frame_.get(); }
  uint32_t FrameSize() const { return frameSize_; }

  // Safe access to a received frame: true when [offset, offset + count) lies
  // inside the frame's payload, i.e. before its FCS (at most FrameSize() - 2).
  bool PayloadHas(uint32_t offset, uint32_t count) const;
  // The payload bytes at offset, or nullptr when they run past the payload.
  const uint8_t* PayloadAt(uint32_t offset, uint32_t count) const;
  // The data-length bytes ending just before the FCS, or nullptr when the data
  // length claims more than the payload from firstPayloadOffset on holds
  // (17 for PDUs without error bytes, 19 for response PDUs).
  const uint8_t* DataSection(uint32_t firstPayloadOffset) const;
  // True when parameter length + data length fit the payload from
  // firstPayloadOffset on.
  bool LengthsFit(uint32_t firstPayloadOffset) const;

  // Header members, in frame order; the 16-bit fields are in host order.
  uint8_t startDelimiter = 0;
  uint8_t length = 0;  // frame bytes from start through end delimiter
  uint8_t destinationAddress = 0;
  uint8_t sourceAddress = 0;
  uint8_t fc = 0;
  uint8_t protocolId = 0;
  uint8_t pduType = 0;
  uint16_t redundancyId = 0;
  uint16_t pduReference = 0;
  uint16_t parameterLength = 0;
  uint16_t dataLength = 0;
  uint8_t fcs = 0;
  uint8_t endDelimiter = 0;
  uint16_t crc = 0;  // last SetModemCrc, first wire byte in the high half
  // 0, or 2 in CRC mode; set on telegrams the master sends, before Send.
  uint8_t trailerLength = 0;

 protected:
  // The whole send of a request class: preamble with sendTimeout, a fresh
  // frame buffer of length + trailerLength bytes, BuildFrameHeader, the
  // payload from writer (exactly length - 19 bytes), SetFcs, SetModemCrc, the
  // overlapped write. refusedWriteResult is the result of a write the system
  // refuses (2; the universal request uses 1). A payload of the wrong size or
  // a frame shorter than 19 bytes fails with 270, like an exception of the
  // writer; a failed allocation with 769.
  using PayloadFn = void (*)(void* context, kiv::FrameWriter& out);
  int SendFrame(PayloadFn payload, void* context, int refusedWriteResult = 2);
  template <typename F, typename = std::enable_if_t<!std::is_pointer_v<std::decay_t<F>>>>
  int SendFrame(F&& payload, int refusedWriteResult = 2) {
    using Fn = std::remove_reference_t<F>;
    return SendFrame([](void* c, kiv::FrameWriter& out) { (*static_cast<Fn*>(c))(out); },
                     const_cast<void*>(static_cast<const void*>(&payload)), refusedWriteResult);
  }

  // Building blocks for operations of their own (the link-status query).
  enum class Io {
    kDone,           // all bytes moved
    kRefused,        // the call was refused: system code
    kWaitFailed,     // the wait failed: system code
    kWaitPending,    // the wait failed with the pending code
    kTimeout,        // not all bytes within the timeout
    kCollectFailed,  // collecting the outcome failed: system code
    kOther,          // any other end of the wait
  };
  // Flush (on failure clear the error state) and set the total timeouts.
  // 0, or 2 with the system code (also 1 with 61186 when port, configuration
  // or events are missing).
  int Preamble(uint32_t readTotalMs, uint32_t writeTotalMs);
  // One overlapped write or read with its wait; *systemError gets the code of
  // the refused call or failed wait. *got (reads) the bytes that came. A
  // write is done only when it moved every byte; one that moved fewer ran out
  // of time (kTimeout). A write timeout of 0 sets no limit: the write then
  // ends only when done, failed, or within 50 ms of a terminate request
  // (terminateFlag; the manager sets it also when it closes a line a job is
  // still running on), with kTimeout.
  Io WriteBytes(const uint8_t* bytes, uint32_t count, uint32_t timeoutMs,
                kiv::platform::SystemError* systemError);
  Io ReadBytes(uint8_t* bytes, uint32_t count, uint32_t timeoutMs, uint32_t* got,
               kiv::platform::SystemError* systemError);
  // The hunt for the first byte of an answer: reads one byte at a time until
  // one of `wanted` comes, each read waiting up to perByteMs (the operation's
  // T), and none beyond 2 x T from the start but the last, which waits at
  // least a quarter of T. It ends kSilence when a wait sees no byte (also the
  // last, shortened one: two stray bytes and then silence are silence);
  // kNoise when bytes keep coming without a wanted one up to 2 x T, or for
  // two full frames (514 bytes), whichever comes first; kTerminated when a
  // byte is skipped while the host asks to terminate the job; kFailed with
  // *io and *systemError for ReadFailure.
  enum class Hunt { kFound, kSilence, kNoise, kTerminated, kFailed };
  Hunt HuntByte(uint8_t* byte, const uint8_t* wanted, uint32_t wantedCount, uint32_t perByteMs,
                Io* io, kiv::platform::SystemError* systemError);
  // Reads count bytes with each wait counted from the last byte received: a
  // read that brought some of them but not all goes on for the rest, with
  // timeoutMs again, so that a pause inside a frame costs only its own length.
  // The whole stays within twice timeoutMs and the line time of the bytes at
  // the configured rate, so that a line that trickles cannot hold it. kDone,
  // or the outcome of the last read (kTimeout when a wait saw no byte).
  Io ReadRest(uint8_t* bytes, uint32_t count, uint32_t timeoutMs, uint32_t* got,
              kiv::platform::SystemError* systemError);
  // The time count characters of 11 bits take at the configured rate, in ms.
  uint32_t LineTimeMs(uint32_t count) const;
  // Sets the port's read timeout to readMs unless it is set so already.
  kiv::platform::SystemError UseReadTimeout(uint32_t readMs);

  // Maps the outcome of a write to the result of Send and Poll, storing the
  // code (513, 514 or the system code).
  int WriteFailure(Io io, kiv::platform::SystemError systemError, int refusedResult);
  // Maps the outcome of a read that did not deliver all its bytes: timeoutResult
  // with timeoutCode when they did not come in time; 2 with the system code
  // when the call, its wait or collecting the outcome failed; 1 with 515
  // otherwise.
  int ReadFailure(Io io, kiv::platform::SystemError systemError, int timeoutResult,
                  uint32_t timeoutCode);

  bool CrcMode() const;
  bool ModemLine() const;
  ConfigData* Config() const { return config_; }
  SerialPort* Port() const { return port_; }

 private:
  Io WriteOnce(const uint8_t* bytes, uint32_t count, uint32_t timeoutMs, uint32_t* moved,
               kiv::platform::SystemError* systemError, bool trace, bool* completed);
  // Before the first write of a network connection: reads and traces what
  // the server sent before any request, so that it cannot pass for the
  // answer. kDone, or the failed read.
  Io DropEarlyBytes(kiv::platform::SystemError* systemError);
  bool TerminateRequested() const;
  bool AllocateFrame(uint32_t size);
  uint32_t PayloadEnd() const;
  int SendChecked(PayloadFn payload, void* context, int refusedWriteResult);
  int ReadResponseChecked(const uint8_t header[4]);
  int PollChecked(uint8_t header[4], bool repeat);

  std::unique_ptr<uint8_t[]> frame_;
  uint32_t frameSize_ = 0;
  uint32_t frameCapacity_ = 0;
  SerialPort* port_ = nullptr;
  kiv::platform::Event* readEvent_ = nullptr;
  kiv::platform::Event* writeEvent_ = nullptr;
  kiv::platform::SystemError eventError_ = 0;
  ConfigData* config_ = nullptr;
  uint32_t lastError_ = 0;
  uint32_t readTotalMs_ = 0;  // the timeouts the preamble set
  uint32_t writeTotalMs_ = 0;
  uint32_t portReadMs_ = 0;  // the read timeout the port has now
  // Buffers of the short reads and of the poll frame: members, so that they
  // outlive any I/O the platform still holds when a wait gives up.
  uint8_t pollFrame_[kiv::frame::kPollFrameLength] = {};
  uint8_t byte_[4] = {};
};

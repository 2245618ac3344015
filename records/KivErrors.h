// Result classes, completion codes and error codes of the library.
// The numbers are fixed: hosts compare them.
#pragma once

#include <cstdint>

#include "KivExport.h"

namespace kiv {

// Result classes returned by every operation.
enum KivResult : int {
  kResultOk = 0,
  kResultFailed = 1,        // reason in the error code
  kResultSystem = 2,        // a platform call failed; the code is the system's
  kResultTimeout = 3,       // a frame or part of one did not arrive, or its start was malformed
  kResultRefused = 4,       // the station answered with an error class or code
  kResultBodyTimeout = 5,   // the rest of an answer did not arrive within bodyTimeout
  kResultShortAck = 6,      // a poll was answered with the short acknowledgement
  kResultNoAnswer = 7,      // a poll or link-status exchange got no byte at all
  kResultTerminated = 8,    // terminated on the host's request
  kResultModemAbandoned = 16,
  kResultAcknowledged = 272,  // WaitForShortAck: the short acknowledgement came (never stored)
};

// Completion codes posted by the runner into the manager's mailbox.
enum KivCompletion : int {
  kCompletionOk = 1025,
  kCompletionFailed = 1026,
  kCompletionSystem = 1027,
  kCompletionTimeout = 1028,
  kCompletionRefused = 1029,
  kCompletionBodyTimeout = 1030,
  kCompletionNeverPosted = 1031,
  kCompletionTerminated = 1032,
};

// Error codes, stored in the last-error fields and in JobData::status.
enum KivError : uint32_t {
  kErrNone = 0,
  kErrTerminated = 0x001,

  // Exchange with the station.
  kErrReadException = 0x100,
  kErrLinkStatusFailed = 0x101,
  kErrFcs = 0x102,
  kErrEndDelimiter = 0x103,
  kErrPduReference = 0x104,
  kErrMaxPolls = 0x106,  // also: the modem dialogue's timeout event was set
  kErrMaxPollTimeouts = 0x107,
  kErrFunctionCode = 0x10A,
  kErrBuildException = 0x10D,
  kErrSendException = 0x10E,
  kErrItemException = 0x10F,
  kErrNoShortAck = 0x111,
  kErrErrorBytesException = 0x112,
  kErrProtocolId = 0x113,
  kErrAnswerFc = 0x114,
  kErrAckException = 0x115,
  kErrAddress = 0x116,
  kErrBodyTimeout = 0x117,
  kErrPollException = 0x118,
  kErrSegmentPduType = 0x119,
  kErrRequestRepeats = 0x11A,
  kErrDataMarker = 0x11B,
  // An upload received another number of bytes than the station announced in
  // its begin answer (a segment lost or taken twice); nothing is handed over.
  kErrUploadLength = 0x11C,
  // An answer's layout disagrees with its frame or with what its function
  // carries (link/AnswerLayout.h); nothing of it is taken.
  // Not an answer: another PDU type than the answer's (3; 7 for DE2), or a
  // reserved header byte (the redundancy id) that is not 0.
  kErrAnswerType = 0x11D,
  // The parameter length runs past the frame, or is not what the function's
  // parameters take.
  kErrParameterLength = 0x11E,
  // The data length disagrees with the bytes between the parameters and the
  // FCS (more, or fewer: bytes left over), or is not what the function's data
  // take.
  kErrDataLength = 0x11F,
  // A length inside the data section (a read item's, an upload segment's)
  // disagrees with its transport size or with the bytes that follow: an
  // unknown transport size, a value cut short, or bytes left over.
  kErrItemLength = 0x120,

  // Serial line.
  kErrWriteWait = 0x201,
  kErrWriteTimeout = 0x202,
  kErrReadWait = 0x203,
  kErrReadTimeout = 0x204,
  kErrCrc = 0x206,

  // Memory.
  kErrAllocation = 0x301,

  // State of the line.
  kErrNotConnected = 0x503,
  kErrAlreadyConnected = 0x504,
  kErrDownloadType = 0x507,
  kErrNoBlock = 0x508,
  // A line or job operation called on the worker thread (from a frame-trace
  // handler, inside a running job): refused, the line stays as it is.
  kErrWorkerThread = 0x509,
  // A job call refused before anything was queued because another call is
  // waiting: of this manager (another thread, or the host's message sink
  // inside the waiting call), or of any shared manager of the process when
  // this one is shared.
  kErrCallWaiting = 0x50A,
  // The line reset after a failed job closed the line and could not open it
  // again (the last error after that job's call), or SetComConfig could not
  // open its port again; the line stays closed, and later calls are refused
  // with kErrNotConnected, until EstablishConnection succeeds. Why the port
  // could not be opened: CKivManager::GetOpenError.
  kErrReopenFailed = 0x50B,

  // Job machinery.
  kErrNoService = 0x604,
  kErrCreateJobException = 0x703,
  kErrDoneListLock = 0x704,
  kErrBadJobPosition = 0x705,
  kErrListLock = 0x707,
  kErrNoSuchJob = 0x708,
  kErrListEmpty = 0x709,

  // Job parameters tested inside services and HMI calls.
  kErrAddressLengthMismatch = 0xF01,
  kErrAddressLength = 0xF02,
  kErrItemCount = 0xF03,
  kErrBlockNameLength = 0xF05,
  kErrDownloadLength = 0xF06,

  // Arguments and exceptions.
  kErrInvalidArgument = 0xEF02,
  kErrException = 0xEFFF,

  // Refusals of the C interface (a job call on a handle while another job call
  // of it waits, and kiv_destroy from inside one of the handle's own calls,
  // give kErrCallWaiting above).
  // A line setting given as a value that the line cannot take.
  kErrLineSetting = 0xEF11,
  // Result class 4: the station refused; its error class and error code are
  // the detail (kiv_station_error).
  kErrStationRefused = 0xEF12,
  // kiv_open: the port could not be opened; the system's code of that is
  // kiv_open_error's.
  kErrOpenFailed = 0xEF13,

  // A network port whose server speaks the other protocol: an rfc2217://
  // server that does not answer the Telnet negotiation (a raw port), and a
  // tcp:// server that opens with one (a Telnet port).
  kErrNotRfc2217Server = 0xEF21,
  kErrTelnetOnRawPort = 0xEF22,
};

// Symbolic name of an error code, the name of its constant in kiv_c.h without
// the prefix KIV_ERR_ (for example "FCS"); nullptr for
// codes without a name of their own (system codes among them).
KIV_API const char* KivErrorName(uint32_t code);

// One-line description of an error code for tools and messages; nullptr for
// codes without a name (use the platform's text of the system code then).
KIV_API const char* KivErrorText(uint32_t code);

// Completion code for a result class, as the runner posts it.
KIV_API int KivCompletionForResult(int result);

}  // namespace kiv

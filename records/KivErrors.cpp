#include "KivErrors.h"

namespace kiv {
namespace {

struct ErrorEntry {
  uint32_t code;
  // Not derived from the enumerator: kErrFcs has "FCS_MISMATCH" and kErrCrc has "CRC_MISMATCH", so
  // renaming an enumerator leaves this text as it was.
  const char* name;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {kErrTerminated, "TERMINATED", "the job was terminated on request"},
    {kErrReadException, "READ_EXCEPTION", "unexpected exception while reading an answer"},
    {kErrLinkStatusFailed, "LINK_STATUS_FAILED", "a link-status exchange failed"},
    {kErrFcs, "FCS", "frame check byte of a received frame is wrong"},
    {kErrEndDelimiter, "END_DELIMITER", "a received frame does not end with 0x16"},
    {kErrPduReference, "PDU_REFERENCE", "PDU reference of the answer differs from the request's"},
    {kErrMaxPolls, "MAX_POLLS", "more polls than maxPolls for one answer"},
    {kErrMaxPollTimeouts, "MAX_POLL_TIMEOUTS",
     "more consecutive polls without any answer than maxPollTimeouts"},
    {kErrFunctionCode, "FUNCTION_CODE", "the answer carries another function code"},
    {kErrBuildException, "BUILD_EXCEPTION", "unexpected exception while building a request"},
    {kErrSendException, "SEND_EXCEPTION", "unexpected exception while sending a request"},
    {kErrItemException, "ITEM_EXCEPTION", "the items of a read answer could not be taken"},
    {kErrNoShortAck, "NO_SHORT_ACK", "a telegram was not acknowledged with 0xE5"},
    {kErrErrorBytesException, "ERROR_BYTES_EXCEPTION",
     "unexpected exception while taking the error bytes of an answer"},
    {kErrProtocolId, "PROTOCOL_ID", "protocol identifier of the answer is not 0x32"},
    {kErrAnswerFc, "ANSWER_FC", "FC of the answer is not 0x08"},
    {kErrAckException, "ACK_EXCEPTION",
     "unexpected exception while waiting for a short acknowledgement"},
    {kErrAddress, "ADDRESS", "a received frame is addressed to another master or station"},
    {kErrBodyTimeout, "BODY_TIMEOUT", "the rest of an answer did not arrive within bodyTimeout"},
    {kErrPollException, "POLL_EXCEPTION", "unexpected exception while polling"},
    {kErrSegmentPduType, "SEGMENT_PDU_TYPE", "a segment request has a PDU type other than 1"},
    {kErrRequestRepeats, "REQUEST_REPEATS", "no sending of the request was acknowledged"},
    {kErrDataMarker, "DATA_MARKER", "the data marker of an upload segment is not 00 FB"},
    {kErrUploadLength, "UPLOAD_LENGTH",
     "the uploaded block is not as long as the station announced"},
    {kErrAnswerType, "ANSWER_TYPE",
     "the answer is not of an answer's PDU type, or a reserved byte of its header is not 0"},
    {kErrParameterLength, "PARAMETER_LENGTH",
     "the answer's parameter length disagrees with its frame or its function"},
    {kErrDataLength, "DATA_LENGTH",
     "the answer's data length disagrees with its frame or its function"},
    {kErrItemLength, "ITEM_LENGTH",
     "a length inside the answer's data disagrees with its transport size or its bytes"},
    {kErrWriteWait, "WRITE_WAIT", "waiting for a write ended abnormally"},
    {kErrWriteTimeout, "WRITE_TIMEOUT", "a write did not complete within its timeout"},
    {kErrReadWait, "READ_WAIT", "a read ended abnormally or a frame start is inconsistent"},
    {kErrReadTimeout, "READ_TIMEOUT", "an awaited byte or response did not come in time"},
    {kErrCrc, "CRC", "the CRC trailer of an answer is wrong"},
    {kErrAllocation, "ALLOCATION", "an allocation failed"},
    {kErrNotConnected, "NOT_CONNECTED", "the line is not open"},
    {kErrAlreadyConnected, "ALREADY_CONNECTED", "the line is already open"},
    {kErrDownloadType, "DOWNLOAD_TYPE", "download type other than 0 and 1"},
    {kErrNoBlock, "NO_BLOCK", "the upload delivered no block"},
    {kErrWorkerThread, "WORKER_THREAD", "called on the worker thread, inside a running job"},
    {kErrCallWaiting, "CALL_WAITING",
     "another call of this manager, or of a shared manager of the process, is waiting"},
    {kErrReopenFailed, "REOPEN_FAILED",
     "the line could not be opened again (after a failed job, or with new settings)"},
    {kErrNoService, "NO_SERVICE", "the job type has no service"},
    {kErrCreateJobException, "CREATE_JOB_EXCEPTION", "unexpected exception while creating a job"},
    {kErrDoneListLock, "DONE_LIST_LOCK", "the done list's mutex was not acquired in time"},
    {kErrBadJobPosition, "BAD_JOB_POSITION", "a null job or a position beyond the job count"},
    {kErrListLock, "LIST_LOCK", "a job list's mutex was not acquired"},
    {kErrNoSuchJob, "NO_SUCH_JOB", "no job with that identifier"},
    {kErrListEmpty, "LIST_EMPTY", "the job list is empty"},
    {kErrAddressLengthMismatch, "ADDRESS_LENGTH_MISMATCH",
     "the address blocks of one request carry different address lengths"},
    {kErrAddressLength, "ADDRESS_LENGTH", "an address length other than 8 or 10"},
    {kErrItemCount, "ITEM_COUNT", "the answer's item count differs from the request's"},
    {kErrBlockNameLength, "BLOCK_NAME_LENGTH", "the block name is longer than 128 bytes"},
    {kErrDownloadLength, "DOWNLOAD_LENGTH", "download too long, or its size cannot be told"},
    {kErrInvalidArgument, "INVALID_ARGUMENT", "an argument is missing or unset"},
    {kErrException, "EXCEPTION", "an unexpected exception was caught"},
    {kErrLineSetting, "LINE_SETTING", "a line setting the line cannot take"},
    {kErrStationRefused, "STATION_REFUSED",
     "the station refused; its error class and error code tell why"},
    {kErrOpenFailed, "OPEN_FAILED", "the port could not be opened; the open error tells why"},
    {kErrNotRfc2217Server, "NOT_RFC2217_SERVER",
     "not an RFC 2217 server: a raw port? try tcp://HOST:PORT"},
    {kErrTelnetOnRawPort, "TELNET_ON_RAW_PORT",
     "the server speaks Telnet (RFC 2217): try rfc2217://HOST:PORT"},
};

// Walks the table from the top and stops at the first match, so a second row with the same code
// would never be reached. Only the number is compared: 258 is 0x102 and finds the row of kErrFcs,
// wherever the value came from.
const ErrorEntry* Find(uint32_t code) {
  for (const auto& entry : kErrors) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// For 0x117 the result is "BODY_TIMEOUT"; for 0, which has no row, it is null, so a caller must
// test the result before printing it.
const char* KivErrorName(uint32_t code) {
  const ErrorEntry* entry = Find(code);
  return entry != nullptr ? entry->name : nullptr;
}

// Uses the same row as KivErrorName, so for a given code either both functions return a string or
// both return null.
const char* KivErrorText(uint32_t code) {
  const ErrorEntry* entry = Find(code);
  return entry != nullptr ? entry->text : nullptr;
}

// Classes 0 to 5 map to 1025 to 1030, but adding 1025 is no general rule: terminated is class 8
// and maps to 1032, not 1033. kCompletionNeverPosted is not returned for any input.
int KivCompletionForResult(int result) {
  switch (result) {
    case kResultOk: return kCompletionOk;
    case kResultFailed: return kCompletionFailed;
    case kResultSystem: return kCompletionSystem;
    case kResultTimeout: return kCompletionTimeout;
    case kResultRefused: return kCompletionRefused;
    case kResultBodyTimeout: return kCompletionBodyTimeout;
    case kResultTerminated: return kCompletionTerminated;
    // Classes without a case, such as kResultNoAnswer (7) or an unknown number, come out as 1025.
    // A new class that must reach the mailbox as a failure therefore needs a case of its own.
    default: return kCompletionOk;
  }
}

}  // namespace kiv
